# Helpers shared by every area's CMakeLists.txt.

# Test doubles (fake modules and libraries, probe and victim programs) are built here, never
# into bin/ beside the real programs and modules, so nothing real can load them by mistake.
set(QV_TEST_BIN_DIR ${PROJECT_BINARY_DIR}/test-bin)

# qv_test_double(TARGET [SUBFOLDER]): puts a test double's output into the test folder.
function(qv_test_double target)
  set(folder ${QV_TEST_BIN_DIR})
  if(ARGC GREATER 1)
    set(folder ${QV_TEST_BIN_DIR}/${ARGV1})
  endif()
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${folder} RUNTIME_OUTPUT_DIRECTORY ${folder})
endfunction()

# Sources named without a folder are in the folder of the file that lists them (inside a
# function, CMAKE_CURRENT_LIST_DIR is still the caller's); a path built from a variable comes
# in absolute and stays as it is.
macro(qv_resolve_sources list)
  list(TRANSFORM ${list} PREPEND "${CMAKE_CURRENT_LIST_DIR}/" REGEX "^[^/$]")
endmacro()

# qv_component(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [CORE])
# A static PIC library rooted at the project folder for includes. CORE adds it to
# libqvcore.so, the one shared copy the programs and the updater library link.
function(qv_component name)
  cmake_parse_arguments(A "CORE" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  qv_resolve_sources(A_SOURCES)
  add_library(${name} STATIC ${A_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads PRIVATE ${A_PRIVATE_DEPS})
  if(A_CORE)
    set_property(GLOBAL APPEND PROPERTY QV_CORE_COMPONENTS ${name})
  endif()
endfunction()

# Every test source parses GoogleTest's header first, about two seconds of each compile: the
# test programs share one precompiled copy of it, made once a tree by qv_test_pch with the test
# programs' own flags. -Winvalid-pch: a copy the compiler cannot use is an error under -Werror,
# never a silent return to parsing. -pthread (defines _REENTRANT, which GTK's flags bring to
# some tests) on all of them, so that every test program's macros match the copy's.
# With the copy, GCC 12 at -O1 finds accesses past the end in std::string's inlined moves and
# copies where there are none (in eight test sources; not without the copy): the optimised trees'
# test programs go without those three warnings. Their array accesses run under
# AddressSanitizer, and the code under test keeps the warnings.
option(QV_TEST_PCH "test programs share one precompiled GoogleTest header" ON)
set(qv_test_pch_options -Winvalid-pch -pthread)
if(QV_TEST_PCH)
  add_library(qv_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(qv_test_pch PRIVATE GTest::gtest)
  target_compile_options(qv_test_pch PRIVATE ${QV_TEST_COMPILE_OPTIONS} ${qv_test_pch_options})
  target_precompile_headers(qv_test_pch PRIVATE <gtest/gtest.h>)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    list(APPEND qv_test_pch_options -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
endif()

# A test program of several sources compiles them as one (a unity build: one file that includes
# each in turn), so that the headers they share are parsed and their inline code compiled once.
# Names local to one source (in an anonymous namespace, or static) must differ from those of the
# program's other sources: tools/lib/unity_check.py finds those that do not and any call that
# merging changed. -Wno-subobject-linkage: GCC takes an included source for a header, where a
# class with a base in an anonymous namespace would be one type in many files.
option(QV_TEST_UNITY "test programs of several sources compile them as one" ON)

# qv_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [NO_SANITIZE] [SERIAL])
# A GoogleTest program; every test case becomes one CTest test. NO_SANITIZE keeps it
# out of the sanitizer run (label no-sanitize), SERIAL keeps it from running beside others.
# Programs and modules a test starts or loads at run time are named with add_dependencies
# beside it: a pass that builds only its own tests (the targets below) builds them too.
function(qv_test name)
  cmake_parse_arguments(A "NO_SANITIZE;SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  qv_resolve_sources(A_SOURCES)
  if("tsan" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY QV_TSAN_TESTS ${name})
  endif()
  if(NOT A_NO_SANITIZE)
    set_property(GLOBAL APPEND PROPERTY QV_SANITIZE_TESTS ${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(labels ${A_LABELS})
  if(A_NO_SANITIZE)
    list(APPEND labels no-sanitize)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} qv_test_support GTest::gmock GTest::gtest_main)
  if(QV_TEST_COMPILE_OPTIONS)
    target_compile_options(${name} PRIVATE ${QV_TEST_COMPILE_OPTIONS})
  endif()
  if(QV_TEST_PCH)
    target_compile_options(${name} PRIVATE ${qv_test_pch_options})
    target_precompile_headers(${name} REUSE_FROM qv_test_pch)
  endif()
  list(LENGTH A_SOURCES source_count)
  if(QV_TEST_UNITY AND source_count GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  if(QV_SANITIZE AND A_NO_SANITIZE)
    # A sanitizer tree never runs it: it is built only on request and lists no tests.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(labels)
    # The discovery script takes the properties as one flat list, where a second label would
    # be read as a property name: the labels go in one label joined by commas. ctest's -L
    # and -LE match label regexes anywhere in it, so "-LE no-sanitize" still finds them.
    list(JOIN labels "," labels_arg)
    list(APPEND props LABELS "${labels_arg}")
  endif()
  if(A_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
endfunction()

# libqvcore.so: every CORE component, whole, in one shared library.
function(qv_finish_core)
  get_property(comps GLOBAL PROPERTY QV_CORE_COMPONENTS)
  add_library(qvcore SHARED ${PROJECT_SOURCE_DIR}/cmake/qvcore.cpp)
  target_include_directories(qvcore PUBLIC ${PROJECT_SOURCE_DIR})
  set(archives)
  foreach(c ${comps})
    list(APPEND archives $<TARGET_FILE:${c}>)
    add_dependencies(qvcore ${c})
  endforeach()
  target_link_libraries(qvcore PRIVATE -Wl,--whole-archive ${archives} -Wl,--no-whole-archive ${comps})
  target_link_options(qvcore PRIVATE -Wl,--no-undefined)
endfunction()

# qv_program_test(TARGET): a program registered as a test by add_test; the sanitizer pass runs it
# too (the optimised pass builds everything).
function(qv_program_test target)
  set_property(GLOBAL APPEND PROPERTY QV_SANITIZE_TESTS ${target})
endfunction()

# One target per sanitizer pass, so that it builds what it runs and what those tests start:
# qv_sanitize_tests (all but NO_SANITIZE) and qv_tsan_tests (label tsan). The optimised pass
# builds everything: the demo and the benchmarks use every program.
function(qv_finish_tests)
  foreach(set QV_SANITIZE_TESTS QV_TSAN_TESTS)
    get_property(tests GLOBAL PROPERTY ${set})
    string(TOLOWER ${set} target)
    add_custom_target(${target})
    if(tests)
      add_dependencies(${target} ${tests})
    endif()
  endforeach()
endfunction()

# Fuzz targets. A target is one source that defines LLVMFuzzerTestOneInput and hands the bytes
# to a parser of outside input as the program does; its seed corpus is the folder
# fuzz/corpus/<name> beside the source. Two builds use them:
# - QV_FUZZ (clang): each target is its own libFuzzer program in fuzz-bin/ (tools/fuzz.sh);
# - QV_FUZZ_REPLAY (on in an AddressSanitizer tree): every target is linked into one program,
#   qv_fuzz_replay, each entry renamed to qv_fuzz_<name>, and every corpus is replayed through
#   it as the test fuzz.<name>, so the sanitizer pass runs each input that ever found a fault.
option(QV_FUZZ "build every fuzz target as a libFuzzer program (clang)" OFF)
if(QV_SANITIZE MATCHES "address")
  set(qv_fuzz_replay_default ON)
else()
  set(qv_fuzz_replay_default OFF)
endif()
option(QV_FUZZ_REPLAY "replay every fuzz corpus as a test" ${qv_fuzz_replay_default})
if(QV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# qv_fuzz_target(NAME SOURCE [LIBS ...] [DEPENDS ...] [TIMEOUT SECONDS] [MAX_LEN BYTES])
# DEPENDS: the modules the target loads at run time, as the program loads them.
# TIMEOUT: the longest one input may take before tools/fuzz.sh calls it a hang (25 s unless
# told); a reader a player waits on gets a second or two, so slowness is a finding.
# MAX_LEN: the longest input tools/fuzz.sh makes (unless told, libFuzzer's default: the longest
# seed); a reader with a size bound is fuzzed up to just past it, where its slowness would be.
function(qv_fuzz_target name source)
  cmake_parse_arguments(A "" "TIMEOUT;MAX_LEN" "LIBS;DEPENDS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 25)
  endif()
  if(NOT A_MAX_LEN)
    set(A_MAX_LEN 0)
  endif()
  set(sources ${source})
  qv_resolve_sources(sources)
  get_filename_component(folder ${sources} DIRECTORY)
  set(corpus ${folder}/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus ${corpus}")
  endif()
  set_property(GLOBAL APPEND PROPERTY QV_FUZZ_TARGETS ${name})
  set_property(GLOBAL PROPERTY QV_FUZZ_SOURCE_${name} ${sources})
  set_property(GLOBAL PROPERTY QV_FUZZ_LIBS_${name} ${A_LIBS})
  set_property(GLOBAL PROPERTY QV_FUZZ_DEPENDS_${name} ${A_DEPENDS})
  set_property(GLOBAL PROPERTY QV_FUZZ_CORPUS_${name} ${corpus})
  set_property(GLOBAL PROPERTY QV_FUZZ_TIMEOUT_${name} ${A_TIMEOUT})
  set_property(GLOBAL PROPERTY QV_FUZZ_MAX_LEN_${name} ${A_MAX_LEN})
endfunction()

# The targets of a folder and of the folders below it.
function(qv_all_targets folder out)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(folders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(below ${folders})
    qv_all_targets(${below} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(qv_finish_fuzz)
  get_property(names GLOBAL PROPERTY QV_FUZZ_TARGETS)
  list(SORT names)
  set(list_file "")
  foreach(name ${names})
    get_property(corpus GLOBAL PROPERTY QV_FUZZ_CORPUS_${name})
    get_property(timeout GLOBAL PROPERTY QV_FUZZ_TIMEOUT_${name})
    get_property(max_len GLOBAL PROPERTY QV_FUZZ_MAX_LEN_${name})
    string(APPEND list_file "${name} ${corpus} ${timeout} ${max_len}\n")
  endforeach()
  # The targets, their seed corpora, time-outs per input and longest inputs (0: libFuzzer's
  # default), one a line, for tools/fuzz.sh.
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz-targets.txt "${list_file}")
  if(QV_FUZZ)
    add_custom_target(qv_fuzz_targets)
    foreach(name ${names})
      get_property(source GLOBAL PROPERTY QV_FUZZ_SOURCE_${name})
      get_property(libs GLOBAL PROPERTY QV_FUZZ_LIBS_${name})
      add_executable(fuzz_${name} ${source})
      target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR})
      target_link_libraries(fuzz_${name} PRIVATE ${libs})
      target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
      set_target_properties(fuzz_${name} PROPERTIES OUTPUT_NAME ${name}
        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz-bin)
      add_dependencies(qv_fuzz_targets fuzz_${name})
      get_property(deps GLOBAL PROPERTY QV_FUZZ_DEPENDS_${name})
      if(deps)
        add_dependencies(fuzz_${name} ${deps})
      endif()
    endforeach()
    # clang leaves the sanitizer and coverage run-times of a shared library or module to the
    # program that loads it: here they are linked with those names unresolved.
    qv_all_targets(${PROJECT_SOURCE_DIR} targets)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      get_target_property(options ${target} LINK_OPTIONS)
      if(type MATCHES "^(SHARED|MODULE)_LIBRARY$" AND options)
        list(REMOVE_ITEM options -Wl,--no-undefined)
        set_target_properties(${target} PROPERTIES LINK_OPTIONS "${options}")
      endif()
    endforeach()
  endif()
  if(QV_FUZZ_REPLAY AND NOT QV_FUZZ AND names)
    set(entries "")
    set(table "")
    set(all_sources "")
    set(all_libs "")
    set(all_deps "")
    foreach(name ${names})
      get_property(source GLOBAL PROPERTY QV_FUZZ_SOURCE_${name})
      get_property(libs GLOBAL PROPERTY QV_FUZZ_LIBS_${name})
      get_property(deps GLOBAL PROPERTY QV_FUZZ_DEPENDS_${name})
      list(APPEND all_deps ${deps})
      set_source_files_properties(${source} PROPERTIES
        COMPILE_DEFINITIONS "LLVMFuzzerTestOneInput=qv_fuzz_${name}")
      list(APPEND all_sources ${source})
      list(APPEND all_libs ${libs})
      string(APPEND entries "extern \"C\" int qv_fuzz_${name}(const uint8_t*, size_t);\n")
      string(APPEND table "    {\"${name}\", qv_fuzz_${name}},\n")
    endforeach()
    list(REMOVE_DUPLICATES all_libs)
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_replay_targets.cpp CONTENT
"// Made by the build: every fuzz target's entry under its own name.
#include \"tests/support/fuzz_replay.h\"

${entries}
namespace qvtest {
const FuzzEntry kFuzzTargets[] = {
${table}};
const size_t kFuzzTargetCount = sizeof kFuzzTargets / sizeof kFuzzTargets[0];
}  // namespace qvtest
")
    add_executable(qv_fuzz_replay ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay.cpp
                   ${PROJECT_BINARY_DIR}/fuzz_replay_targets.cpp ${all_sources})
    target_include_directories(qv_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(qv_fuzz_replay PRIVATE ${all_libs})
    if(all_deps)
      add_dependencies(qv_fuzz_replay ${all_deps})
    endif()
    qv_test_double(qv_fuzz_replay)
    set_property(GLOBAL APPEND PROPERTY QV_SANITIZE_TESTS qv_fuzz_replay)
    foreach(name ${names})
      get_property(corpus GLOBAL PROPERTY QV_FUZZ_CORPUS_${name})
      add_test(NAME fuzz.${name} COMMAND qv_fuzz_replay ${name} ${corpus})
      set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
    endforeach()
  endif()
endfunction()
