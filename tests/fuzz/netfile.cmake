# Fuzz targets of the network-file layer (clang only, built on request):
#   ninja -C build-fuzz netfile_listing_fuzzer netfile_archive_fuzzer
#   build-fuzz/tests/fuzz/netfile_listing_fuzzer -max_total_time=60 CORPUS_DIR
foreach(target netfile_listing netfile_archive)
  add_executable(${target}_fuzzer EXCLUDE_FROM_ALL
                 ${CMAKE_CURRENT_LIST_DIR}/${target}_fuzzer.cpp
                 ${CMAKE_SOURCE_DIR}/src/netfile/ftpparse.cpp
                 ${CMAKE_SOURCE_DIR}/src/netfile/KSFileItem.cpp
                 ${CMAKE_SOURCE_DIR}/src/platform/foundation/KeyedArchive.cpp)
  target_include_directories(${target}_fuzzer PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${target}_fuzzer PRIVATE ${KESTREL_FUZZ_FLAGS})
  target_link_options(${target}_fuzzer PRIVATE ${KESTREL_FUZZ_FLAGS})
  # The rest of the layer is linked as it is; the parsers under test are compiled in with the sanitizers.
  target_link_libraries(${target}_fuzzer PRIVATE kestrel_netfile)
  set_target_properties(${target}_fuzzer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fuzz)
endforeach()
