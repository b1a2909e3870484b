# Test layout:
#   tests/support/*.cpp          shared helpers (temporary Documents, media fixtures, the Qt test main)
#   tests/support/placeholders/  stand-ins for the root controller's screens
#   tests/support/hooks/         start-up actions preloaded into the real program by window tests
#   tests/tools/<name>.cpp       command-line test programs, built as build/tests/tools/<name>
#   tests/<folder>/*_test.cpp    one GoogleTest executable each
#   tests/<folder>/*_test.py     Python checks, run with python3 (they find the build in KESTREL_BUILD_DIR)
# A test's label comes from its name: *_peer_test.* -> peer, *_gui_test.* -> gui, anything else -> unit.

file(GLOB KESTREL_TEST_SUPPORT CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/tests/support/*.cpp ${CMAKE_SOURCE_DIR}/tests/support/*.h
     ${CMAKE_SOURCE_DIR}/tests/support/placeholders/*.cpp ${CMAKE_SOURCE_DIR}/tests/support/placeholders/*.h)
add_library(kestrel_testsupport STATIC ${KESTREL_TEST_SUPPORT})
target_include_directories(kestrel_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(kestrel_testsupport PUBLIC ${KESTREL_LIBS} GTest::gtest GTest::gmock Qt6::Test)

# The start-up actions that window tests ask of the real program (KESTREL_TEST_HOOKS): a library of their own that
# tests/support/kestrel_gui.py preloads into `kestrel`. Its calls into the program resolve against the symbols the
# program exports, as the web screens' module's do.
add_library(kestrel_test_hooks MODULE ${CMAKE_SOURCE_DIR}/tests/support/hooks/TestHooks.cpp)
target_include_directories(kestrel_test_hooks PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(kestrel_test_hooks PRIVATE Qt6::Core Qt6::Widgets)
set_target_properties(kestrel_test_hooks PROPERTIES OUTPUT_NAME kestrel-test-hooks PREFIX "lib" AUTOMOC OFF
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

# A slow disk for window tests (KESTREL_SLOW_STAT), preloaded into `kestrel` by the tests that want one.
add_library(kestrel_slow_stat MODULE ${CMAKE_SOURCE_DIR}/tests/support/hooks/SlowStat.cpp)
target_link_libraries(kestrel_slow_stat PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(kestrel_slow_stat PROPERTIES OUTPUT_NAME kestrel-slow-stat PREFIX "lib" AUTOMOC OFF
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

# Teardowns held (KESTREL_HOLD_TEARDOWN, KESTREL_HOLD_CONVERSION), preloaded into `kestrel` by the tests that want them.
add_library(kestrel_held_teardown MODULE ${CMAKE_SOURCE_DIR}/tests/support/hooks/HeldTeardown.cpp)
target_link_libraries(kestrel_held_teardown PRIVATE PkgConfig::GSTREAMER PkgConfig::FFMPEG ${CMAKE_DL_LIBS})
set_target_properties(kestrel_held_teardown PROPERTIES OUTPUT_NAME kestrel-held-teardown PREFIX "lib" AUTOMOC OFF
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

# A program whose one source declares no Qt object needs no moc step of its own (its libraries have theirs).
function(kestrel_moc_only_if_needed target src)
  file(STRINGS ${src} qobjects REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE")
  if(NOT qobjects)
    set_target_properties(${target} PROPERTIES AUTOMOC OFF)
  endif()
endfunction()

file(GLOB KESTREL_TOOLS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/tools/*.cpp)
foreach(src ${KESTREL_TOOLS})
  get_filename_component(stem ${src} NAME_WE)
  add_executable(tool-${stem} ${src})
  kestrel_moc_only_if_needed(tool-${stem} ${src})
  target_link_libraries(tool-${stem} PRIVATE ${KESTREL_LIBS})
  set_target_properties(tool-${stem} PROPERTIES OUTPUT_NAME ${stem}
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/tools)
endforeach()
# ksn-cat stands for the network-file layer as a whole program (bench/netfile-read races it against curl): it loads
# only the shared libraries its code uses, not every library of the player, and has no cloud drives.
set_property(TARGET tool-ksn-cat PROPERTY LINK_LIBRARIES kestrel_netfile)
# tvout-probe runs the root controller with the real player and stand-ins for the other screens.
target_link_libraries(tool-tvout-probe PRIVATE kestrel_testsupport)
target_link_options(tool-ksn-cat PRIVATE -Wl,--as-needed)

function(kestrel_test_label file out)
  if(file MATCHES "_peer_test\\.")
    set(${out} peer PARENT_SCOPE)
  elseif(file MATCHES "_gui_test\\.")
    set(${out} gui PARENT_SCOPE)
  else()
    set(${out} unit PARENT_SCOPE)
  endif()
endfunction()

set(KESTREL_TEST_ENV
    "KESTREL_BUILD_DIR=${CMAKE_BINARY_DIR}" "KESTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "KESTREL_TOOLS_DIR=${CMAKE_BINARY_DIR}/tests/tools" "SDL_AUDIODRIVER=dummy")

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Window tests drive real programs on X servers of their own and wait on what they draw. A few at a time: two keep a
# two-core machine busy (much of their time is spent waiting on the programs) without starving each other.
set(KESTREL_WINDOW_TEST_SLOTS 2 CACHE STRING "How many window tests run at the same time")
file(WRITE ${CMAKE_BINARY_DIR}/ctest-resources.json
     "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"windows\": [{\"id\": \"x\", \"slots\": ${KESTREL_WINDOW_TEST_SLOTS}}]}]}\n")
set(CTEST_RESOURCE_SPEC_FILE ${CMAKE_BINARY_DIR}/ctest-resources.json)

file(GLOB_RECURSE KESTREL_CPP_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
foreach(src ${KESTREL_CPP_TESTS})
  get_filename_component(stem ${src} NAME_WE)
  get_filename_component(dir ${src} DIRECTORY)
  get_filename_component(folder ${dir} NAME)
  set(name ${folder}_${stem})
  kestrel_test_label(${src} label)
  add_executable(test_${name} ${src})
  kestrel_moc_only_if_needed(test_${name} ${src})
  target_link_libraries(test_${name} PRIVATE kestrel_testsupport)
  set_target_properties(test_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(label STREQUAL "gui")
    # Window tests get an X server of their own, so that no window of another test covers theirs.
    add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/support/own_display.py
             $<TARGET_FILE:test_${name}>)
  else()
    add_test(NAME ${name} COMMAND test_${name})
  endif()
  set(env ${KESTREL_TEST_ENV})
  if(NOT label STREQUAL "gui")
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${label} ENVIRONMENT "${env}" TIMEOUT 600)
endforeach()

file(GLOB_RECURSE KESTREL_PY_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.py)
foreach(src ${KESTREL_PY_TESTS})
  get_filename_component(stem ${src} NAME_WE)
  get_filename_component(dir ${src} DIRECTORY)
  get_filename_component(folder ${dir} NAME)
  set(name ${folder}_${stem}_py)
  kestrel_test_label(${src} label)
  if(label STREQUAL "gui")
    add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/support/own_display.py
             ${Python3_EXECUTABLE} ${src})
  else()
    add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${src})
  endif()
  set(env ${KESTREL_TEST_ENV} "QT_QPA_PLATFORM=offscreen")
  set_tests_properties(${name} PROPERTIES LABELS ${label} ENVIRONMENT "${env}" TIMEOUT 600)
  if(label STREQUAL "gui")
    # These drive real programs with pointer and key events and wait on what they draw: a few at a time (the
    # "windows" slots above), so that they do not starve each other on a small machine. They are the longest path
    # of a CI run: a high cost makes ctest start them first and fill the other slots around them.
    set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS "windows:1" COST 1000)
  endif()
endforeach()

# The A/V sync measurement plays in real time: it runs alone, so other tests do not starve it. The highest cost
# runs it first, when nothing else has to be waited for.
if(TEST engine_av_sync_gui_test_py)
  set_tests_properties(engine_av_sync_gui_test_py PROPERTIES RUN_SERIAL TRUE COST 10000)
endif()
