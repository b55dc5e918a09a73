# The launcher core's foundation: its outside services (timers, program start, URL opening,
# system box, event sink), the server answers record, configuration, message table, pack
# archives, game info, hand-off file, registry services and debug log. Never links GTK.
qv_component(qv_launcher_core
  SOURCES
    system_services.cpp
    timer_service.cpp
  DEPS qv_platform qv_util)

# Recording fakes of the outside services, for the core's tests and those built on it.
qv_component(qv_launcher_core_fakes
  SOURCES testing/fake_services.cpp
  DEPS qv_launcher_core)

qv_test(launcher_core_test
  SOURCES
    tests/services_test.cpp
  LIBS qv_launcher_core qv_launcher_core_fakes)
