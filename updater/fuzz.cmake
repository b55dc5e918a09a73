# Fuzz targets of this folder's readers of outside input (see docs/fuzz.md).
qv_fuzz_target(delta fuzz/delta_fuzz.cpp LIBS qv_delta)
qv_fuzz_target(manifest fuzz/manifest_fuzz.cpp LIBS qv_manifest)
qv_fuzz_target(version_file fuzz/version_file_fuzz.cpp LIBS qv_updater)
