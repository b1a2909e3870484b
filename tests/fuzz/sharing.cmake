# Fuzz targets of the sharing servers (fuzzing needs clang; see CMakeLists.txt here):
#   ninja -C build-fuzz sharing_ftp_fuzzer sharing_http_fuzzer
#   build-fuzz/tests/fuzz/sharing_http_fuzzer -max_total_time=60
# The two message readers are compiled once with the sanitizers, for both targets.
add_library(sharing_fuzz_readers OBJECT EXCLUDE_FROM_ALL
            ${CMAKE_SOURCE_DIR}/src/sharing/FtpCommandLine.cpp
            ${CMAKE_SOURCE_DIR}/src/sharing/HttpMessage.cpp)
target_include_directories(sharing_fuzz_readers PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(sharing_fuzz_readers PRIVATE ${KESTREL_FUZZ_FLAGS})
target_link_libraries(sharing_fuzz_readers PRIVATE kestrel_platform)
foreach(target sharing_ftp_fuzzer sharing_http_fuzzer)
  add_executable(${target} EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp
                 $<TARGET_OBJECTS:sharing_fuzz_readers>)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${KESTREL_FUZZ_FLAGS})
  target_link_options(${target} PRIVATE ${KESTREL_FUZZ_FLAGS})
  target_link_libraries(${target} PRIVATE kestrel_platform)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fuzz)
endforeach()
