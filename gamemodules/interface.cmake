# The module interface shared by the updater wrapper and both game updater modules: one
# header, and the version script that exports exactly its eight names.
add_library(qv_gamemodule_interface INTERFACE)
target_include_directories(qv_gamemodule_interface INTERFACE ${PROJECT_SOURCE_DIR})
set(QV_GAMEMODULE_MAP ${CMAKE_CURRENT_LIST_DIR}/interface/gamemodule.map CACHE INTERNAL "")

