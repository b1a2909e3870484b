# libFuzzer targets for the stores and the URL hand-over (see CMakeLists.txt here for how to build and run them).
# The readers under test are compiled into each fuzzer, so they carry the sanitizers and the coverage; what they call
# is linked as it is. tests/fuzz/corpus/plist holds a sample of the corpus plist_fuzzer built, as a seed for it and
# as input for the hostile-plist test of the programs themselves.
function(kestrel_store_fuzzer name)
  add_executable(${name} EXCLUDE_FROM_ALL ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${KESTREL_FUZZ_FLAGS})
  target_link_options(${name} PRIVATE ${KESTREL_FUZZ_FLAGS})
  target_link_libraries(${name} PRIVATE kestrel_shell kestrel_platform)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fuzz AUTOMOC OFF)
endfunction()

# settings.dat, fileInfo.dat and its journal, read at start-up.
kestrel_store_fuzzer(store_files_fuzzer
                     ${CMAKE_CURRENT_LIST_DIR}/store_files_fuzzer.cpp
                     ${CMAKE_SOURCE_DIR}/src/shell/SettingValue.cpp
                     ${CMAKE_SOURCE_DIR}/src/shell/FileInfo.cpp
                     ${CMAKE_SOURCE_DIR}/src/shell/RecordLayout.cpp)
# Property lists, and the folder-lock list read from password.plist.
kestrel_store_fuzzer(plist_fuzzer
                     ${CMAKE_CURRENT_LIST_DIR}/plist_fuzzer.cpp
                     ${CMAKE_SOURCE_DIR}/src/platform/foundation/Plist.cpp
                     ${CMAKE_SOURCE_DIR}/src/FolderView/FolderUtils.cpp)
# URLs handed over by other programs and the command line.
kestrel_store_fuzzer(handover_fuzzer
                     ${CMAKE_CURRENT_LIST_DIR}/handover_fuzzer.cpp
                     ${CMAKE_SOURCE_DIR}/src/shell/HandedOverURL.cpp
                     ${CMAKE_SOURCE_DIR}/src/platform/foundation/UrlHandover.cpp)
# The version check's answer body.
kestrel_store_fuzzer(version_answer_fuzzer
                     ${CMAKE_CURRENT_LIST_DIR}/version_answer_fuzzer.cpp
                     ${CMAKE_SOURCE_DIR}/src/shell/RecommendReview.cpp)
