# Fuzz target of the explorer layer's WebDAV reply reader (fuzzing needs clang; see CMakeLists.txt here):
#   ninja -C build-fuzz explorer_webdav_fuzzer
#   build-fuzz/tests/fuzz/explorer_webdav_fuzzer -max_total_time=600 CORPUS_DIR tests/fuzz/corpus/explorer_webdav
# (seeds: real PROPFIND replies of nginx dav-ext and Apache mod_dav, a first byte for the prefix length)
add_executable(explorer_webdav_fuzzer EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/explorer_webdav_fuzzer.cpp
               ${CMAKE_SOURCE_DIR}/src/ResourceExplorer/WebDav/DVWebDAVRequest.cpp
               ${CMAKE_SOURCE_DIR}/src/ResourceExplorer/ExTransfer.cpp)
target_include_directories(explorer_webdav_fuzzer PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(explorer_webdav_fuzzer PRIVATE ${KESTREL_FUZZ_FLAGS})
target_link_options(explorer_webdav_fuzzer PRIVATE ${KESTREL_FUZZ_FLAGS})
target_link_libraries(explorer_webdav_fuzzer PRIVATE kestrel_explorer)
set_target_properties(explorer_webdav_fuzzer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fuzz)
