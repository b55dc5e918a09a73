# No file job by path text in the modules that work below a game folder: a check of the
# sources (tools/lib/path_open_check.py, needs no build), run with the tests so that one added
# fails the test command. Run it alone: python3 tools/lib/path_open_check.py <source root>.
add_test(NAME SourceRules.NoFileJobByPathBelowAGameFolder
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tools/lib/path_open_check.py ${PROJECT_SOURCE_DIR})
set_tests_properties(SourceRules.NoFileJobByPathBelowAGameFolder PROPERTIES TIMEOUT 60 LABELS source-rules)
# The check's own cases: each kind of job by path is named, the held folder's jobs, comments,
# strings and annotated lines pass.
add_test(NAME SourceRules.PathOpenCheckNamesWhatIsAdded
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tools/lib/path_open_check_test.py)
set_tests_properties(SourceRules.PathOpenCheckNamesWhatIsAdded PROPERTIES TIMEOUT 120 LABELS source-rules)
