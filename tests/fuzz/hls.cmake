# The loopback HLS server's request-line parser:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja && ninja -C build-fuzz hls_request_fuzzer
#   build-fuzz/tests/fuzz/hls_request_fuzzer -max_total_time=60
add_executable(hls_request_fuzzer EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/hls_request_fuzzer.cpp
               ${CMAKE_SOURCE_DIR}/src/engine/hls_request.cpp)
target_include_directories(hls_request_fuzzer PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(hls_request_fuzzer PRIVATE ${KESTREL_FUZZ_FLAGS})
target_link_options(hls_request_fuzzer PRIVATE ${KESTREL_FUZZ_FLAGS})
set_target_properties(hls_request_fuzzer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fuzz)
