# Fuzz target of the browser's bookmark file (fuzzing needs clang; see CMakeLists.txt here):
#   ninja -C build-fuzz browser_bookmark_fuzzer
#   build-fuzz/tests/fuzz/browser_bookmark_fuzzer -max_total_time=60 CORPUS_DIR
add_executable(browser_bookmark_fuzzer EXCLUDE_FROM_ALL
               ${CMAKE_CURRENT_LIST_DIR}/browser_bookmark_fuzzer.cpp
               ${CMAKE_SOURCE_DIR}/src/WIFIView/Bookmark.cpp
               ${CMAKE_SOURCE_DIR}/src/platform/foundation/KeyedArchive.cpp)
target_include_directories(browser_bookmark_fuzzer PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(browser_bookmark_fuzzer PRIVATE ${KESTREL_FUZZ_FLAGS})
target_link_options(browser_bookmark_fuzzer PRIVATE ${KESTREL_FUZZ_FLAGS})
target_link_libraries(browser_bookmark_fuzzer PRIVATE kestrel_folderview)
set_target_properties(browser_bookmark_fuzzer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fuzz)
