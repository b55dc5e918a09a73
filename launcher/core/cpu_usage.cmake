# The processor-load sampler that sees the game start and end.
qv_component(qv_launcher_cpu
  SOURCES cpu_usage.cpp
  DEPS qv_launcher_core qv_platform)

qv_test(launcher_cpu_usage_test
  SOURCES tests/cpu_usage_test.cpp
  LIBS qv_launcher_cpu)
