# qv_demo: what tools/demo.sh builds before its demos (tools/demos/*.sh): the programs they
# start, the modules they load or copy beside a program, and the packs the launcher reads; and
# the small demos the README shows by hand (qvwindow-demo, qvl-startup, qvskin-render). Not the
# test programs, which tools/test.sh builds after it in the same folder. A demo that starts
# something new names it here.
set(qv_demo_parts
  qvselfcheck qv-usquery qv-fake-update-server qvupdate QVUpdater qvp2p qvpublish
  qvlcore qvlcore_fake_game qv_message_pack qv_demo_skin_pack QVLauncher qvcrashreport
  QVUpdaterWrapper VarnethIntUpdater
  qvbridge qvbridge-testhive npqvgxv3 npqvgxv3-host npqvgxv3-testhive qvgxv3 qvgxv3-host qvgxv3-testhive
  qvwindow-demo qvl-startup qvskin-render)
add_custom_target(qv_demo)
foreach(part ${qv_demo_parts})
  # A part left out by the configuration (no toolkit found) leaves its demo to say so.
  if(TARGET ${part})
    add_dependencies(qv_demo ${part})
  endif()
endforeach()
