# Fuzz targets of the network-file layer (fuzzing needs clang; see CMakeLists.txt here):
#   ninja -C build-fuzz netfile_listing_fuzzer netfile_archive_fuzzer
#   build-fuzz/tests/fuzz/netfile_listing_fuzzer -max_total_time=60 CORPUS_DIR
# The parsers under test (the FTP listing and the PROPFIND reply readers among them) are compiled once with the
# sanitizers, for both targets; the rest of the layer is linked as it is.
add_library(netfile_fuzz_parsers OBJECT EXCLUDE_FROM_ALL
            ${CMAKE_SOURCE_DIR}/src/netfile/ftpparse.cpp
            ${CMAKE_SOURCE_DIR}/src/netfile/ksn_curl.cpp
            ${CMAKE_SOURCE_DIR}/src/netfile/KSFileItem.cpp
            ${CMAKE_SOURCE_DIR}/src/netfile/archive/KSFileItemArchive.cpp
            ${CMAKE_SOURCE_DIR}/src/platform/foundation/KeyedArchive.cpp)
target_include_directories(netfile_fuzz_parsers PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(netfile_fuzz_parsers PRIVATE ${KESTREL_FUZZ_FLAGS})
target_link_libraries(netfile_fuzz_parsers PRIVATE kestrel_netfile)
foreach(target netfile_listing netfile_archive)
  add_executable(${target}_fuzzer EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/${target}_fuzzer.cpp
                 $<TARGET_OBJECTS:netfile_fuzz_parsers>)
  target_include_directories(${target}_fuzzer PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${target}_fuzzer PRIVATE ${KESTREL_FUZZ_FLAGS})
  target_link_options(${target}_fuzzer PRIVATE ${KESTREL_FUZZ_FLAGS})
  target_link_libraries(${target}_fuzzer PRIVATE kestrel_netfile)
  set_target_properties(${target}_fuzzer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fuzz)
endforeach()

# SMB listing entries, as libsmbclient hands them over (its header only: the library itself is not needed).
add_executable(smb_listing_fuzzer EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/smb_listing_fuzzer.cpp
               ${CMAKE_SOURCE_DIR}/src/netfile/ksn_smb.cpp)
target_include_directories(smb_listing_fuzzer PRIVATE ${CMAKE_SOURCE_DIR}/src ${SMBCLIENT_INCLUDE_DIRS})
target_compile_options(smb_listing_fuzzer PRIVATE ${KESTREL_FUZZ_FLAGS})
target_link_options(smb_listing_fuzzer PRIVATE ${KESTREL_FUZZ_FLAGS})
target_link_libraries(smb_listing_fuzzer PRIVATE kestrel_netfile)
set_target_properties(smb_listing_fuzzer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fuzz)
