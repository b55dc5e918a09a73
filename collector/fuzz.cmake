# Fuzz targets of HostSurvey's readers of outside input (see docs/fuzz.md).
qv_fuzz_target(survey_command_line fuzz/survey_command_line_fuzz.cpp LIBS qv_collector)
