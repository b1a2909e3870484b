# UPnP control point fuzz targets (fuzzing needs clang; see CMakeLists.txt here):
#   ninja -C build-fuzz ssdp_fuzzer didl_fuzzer
set(KESTREL_UPNP_DIR ${CMAKE_SOURCE_DIR}/src/ResourceExplorer/UPNP)
add_executable(ssdp_fuzzer EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/ssdp_fuzzer.cpp
               ${KESTREL_UPNP_DIR}/ssdp/SSDPParser.cpp ${KESTREL_UPNP_DIR}/ssdp/SSDPDB.cpp)
add_executable(didl_fuzzer EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/didl_fuzzer.cpp
               ${KESTREL_UPNP_DIR}/BasicParser.cpp ${KESTREL_UPNP_DIR}/MediaServerObjects.cpp
               ${KESTREL_UPNP_DIR}/UPnPEvents.cpp ${KESTREL_UPNP_DIR}/HttpClient.cpp ${KESTREL_UPNP_DIR}/UPnPLog.cpp
               ${KESTREL_UPNP_DIR}/UPnPUtil.cpp ${KESTREL_UPNP_DIR}/eventserver/BasicHTTPServer.cpp
               ${KESTREL_UPNP_DIR}/eventserver/SocketServer.cpp
               ${CMAKE_SOURCE_DIR}/src/platform/foundation/ThreadPriority.cpp)
foreach(target ssdp_fuzzer didl_fuzzer)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${KESTREL_FUZZ_FLAGS})
  target_link_options(${target} PRIVATE ${KESTREL_FUZZ_FLAGS})
  target_link_libraries(${target} PRIVATE Qt6::Core PkgConfig::CURL Threads::Threads)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fuzz AUTOMOC OFF)
endforeach()
