# qv_demo: what tools/demo.sh builds before its demos (tools/demos/*.sh): the programs they
# start, the modules they load or copy beside a program, and the packs the launcher reads; and
# the small demos the README shows by hand (qvwindow-demo, qvl-startup, qvskin-render). Not the
# test programs, which tools/test.sh builds after it in the same folder. A demo that starts
# something new names it here.
function(qv_demo_add_parts)
  foreach(part
      qvselfcheck qv-usquery qv-fake-update-server qvupdate QVUpdater qvp2p qvpublish
      qvlcore qvlcore_fake_game qv_message_pack qv_demo_skin_pack QVLauncher qvcrashreport
      QVUpdaterWrapper VarnethIntUpdater
      qvbridge qvbridge-testhive npqvgxv3 npqvgxv3-host npqvgxv3-testhive qvgxv3 qvgxv3-host qvgxv3-testhive
      qvwindow-demo qvl-startup qvskin-render)
    # A part the configuration left out (no toolkit found) leaves its demo to say so.
    if(TARGET ${part})
      add_dependencies(qv_demo ${part})
    else()
      message(STATUS "qv_demo: no target ${part} in this configuration")
    endif()
  endforeach()
endfunction()
add_custom_target(qv_demo)
# Most parts are made by files read after this one: they are looked up once every file is read.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qv_demo_add_parts)
