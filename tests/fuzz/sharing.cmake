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

# The two servers whole, over real loopback connections (ShareSession.h): framing on the socket layer, request
# bodies and uploads, FTP command dispatch, data links and path resolution, each with a fresh shared folder.
#   ninja -C build-fuzz sharing_http_session_fuzzer
#   build-fuzz/tests/fuzz/sharing_http_session_fuzzer -max_total_time=180 NEW_CORPUS tests/fuzz/corpus/sharing_http_session
add_library(sharing_fuzz_servers OBJECT EXCLUDE_FROM_ALL
            ${CMAKE_SOURCE_DIR}/src/platform/net/Socket.cpp
            ${CMAKE_SOURCE_DIR}/src/sharing/SharePaths.cpp
            ${CMAKE_SOURCE_DIR}/src/sharing/FtpCommandLine.cpp
            ${CMAKE_SOURCE_DIR}/src/sharing/HttpMessage.cpp)
target_include_directories(sharing_fuzz_servers PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(sharing_fuzz_servers PRIVATE ${KESTREL_FUZZ_FLAGS})
target_link_libraries(sharing_fuzz_servers PRIVATE kestrel_sharing)
set_target_properties(sharing_fuzz_servers PROPERTIES AUTOMOC OFF)
set(sharing_http_session_sources ${CMAKE_SOURCE_DIR}/src/sharing/HTTPServer.cpp
    ${CMAKE_SOURCE_DIR}/src/sharing/MyHTTPConnection.cpp ${CMAKE_SOURCE_DIR}/src/sharing/MultipartBody.cpp)
set(sharing_ftp_session_sources ${CMAKE_SOURCE_DIR}/src/sharing/FtpServer.cpp
    ${CMAKE_SOURCE_DIR}/src/sharing/FtpConnection.cpp ${CMAKE_SOURCE_DIR}/src/sharing/FtpDataConnection.cpp)
foreach(kind http ftp)
  set(target sharing_${kind}_session_fuzzer)
  add_executable(${target} EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp
                 ${sharing_${kind}_session_sources} $<TARGET_OBJECTS:sharing_fuzz_servers>)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_LIST_DIR})
  target_compile_options(${target} PRIVATE ${KESTREL_FUZZ_FLAGS})
  target_link_options(${target} PRIVATE ${KESTREL_FUZZ_FLAGS})
  target_link_libraries(${target} PRIVATE kestrel_sharing)
  # The meta-object code of the classes compiled in comes from their library, as the rest of it does.
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fuzz AUTOMOC OFF)
endforeach()
