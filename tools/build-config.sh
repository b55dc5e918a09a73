# The optimised tree's configuration, shared by tools/demo.sh and tools/test.sh: with the same
# cache the test command finds what the demo built current and builds only the rest.
qv_release_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON)
