# Fuzz targets of the readers of outside input that sit inside bigger parts: the web share's upload body, the cloud
# sign-in's loopback listener, the UPnP event server's requests and SUBSCRIBE replies, UPnP descriptions and SOAP
# replies, the cloud JSON replies, the explorers' FTP listings, WebDAV entries and download replies, the caption
# mark-up, the E-AC-3/AC-3 framer and Bonjour resolver answers. Seeds in tests/fuzz/corpus/<name> (the target without
# "_fuzzer"). Readers behind a network request are fed by a server of the target's own on loopback (LoopbackHttp.h),
# so they are fuzzed through their real fetch.
#   ninja -C build-fuzz cloud_json_fuzzer
#   build-fuzz/tests/fuzz/cloud_json_fuzzer -max_total_time=300 NEW_CORPUS tests/fuzz/corpus/cloud_json
function(kestrel_reader_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_fuzzer EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/${name}_fuzzer.cpp ${ARG_SOURCES})
  target_include_directories(${name}_fuzzer PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_LIST_DIR})
  target_compile_options(${name}_fuzzer PRIVATE ${KESTREL_FUZZ_FLAGS})
  target_link_options(${name}_fuzzer PRIVATE ${KESTREL_FUZZ_FLAGS})
  target_link_libraries(${name}_fuzzer PRIVATE ${ARG_LIBS})
  # The meta-object code of the classes compiled in comes from their library, as the rest of it does.
  set_target_properties(${name}_fuzzer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fuzz AUTOMOC OFF)
endfunction()

set(KESTREL_UPNP_SRC ${CMAKE_SOURCE_DIR}/src/ResourceExplorer/UPNP)
kestrel_reader_fuzzer(sharing_multipart SOURCES ${CMAKE_SOURCE_DIR}/src/sharing/MultipartBody.cpp LIBS Qt6::Core)
kestrel_reader_fuzzer(signin_request SOURCES ${CMAKE_SOURCE_DIR}/src/netfile/cloud/CloudSignIn.cpp LIBS kestrel_netcloud)
kestrel_reader_fuzzer(caption_markup SOURCES ${CMAKE_SOURCE_DIR}/src/player/CaptionView.cpp LIBS kestrel_player)
kestrel_reader_fuzzer(eac3_framer SOURCES ${CMAKE_SOURCE_DIR}/src/engine/dolby_decoder.cpp LIBS kestrel_engine)
kestrel_reader_fuzzer(explorer_ftp_listing
                      SOURCES ${CMAKE_SOURCE_DIR}/src/ResourceExplorer/FTPCtrl.cpp
                              ${CMAKE_SOURCE_DIR}/src/netfile/ftpparse.cpp
                      LIBS kestrel_explorer)
kestrel_reader_fuzzer(explorer_webdav_entries
                      SOURCES ${CMAKE_SOURCE_DIR}/src/ResourceExplorer/WebDav/WebDavCtrl.cpp
                              ${CMAKE_SOURCE_DIR}/src/ResourceExplorer/WebDav/DVWebDAVRequest.cpp
                              ${CMAKE_SOURCE_DIR}/src/ResourceExplorer/ExTransfer.cpp
                      LIBS kestrel_explorer)
kestrel_reader_fuzzer(cloud_json
                      SOURCES ${CMAKE_SOURCE_DIR}/src/netfile/cloud/ksn_cloud.cpp ${CMAKE_SOURCE_DIR}/src/netfile/cloud/AuthToken.cpp
                      LIBS kestrel_netcloud)
# The event subscriber with its event server: the requests that come in, and the SUBSCRIBE replies.
set(KESTREL_UPNP_EVENT_SOURCES ${KESTREL_UPNP_SRC}/UPnPEvents.cpp ${KESTREL_UPNP_SRC}/BasicParser.cpp
    ${KESTREL_UPNP_SRC}/HttpClient.cpp ${KESTREL_UPNP_SRC}/UPnPUtil.cpp ${KESTREL_UPNP_SRC}/UPnPLog.cpp
    ${KESTREL_UPNP_SRC}/eventserver/BasicHTTPServer.cpp ${KESTREL_UPNP_SRC}/eventserver/SocketServer.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/foundation/ThreadPriority.cpp)
foreach(name upnp_event_request upnp_subscribe_reply)
  kestrel_reader_fuzzer(${name} SOURCES ${KESTREL_UPNP_EVENT_SOURCES} LIBS Qt6::Core PkgConfig::CURL Threads::Threads)
endforeach()
kestrel_reader_fuzzer(explorer_download_reply SOURCES ${CMAKE_SOURCE_DIR}/src/ResourceExplorer/ExTransfer.cpp
                      LIBS kestrel_explorer)
kestrel_reader_fuzzer(upnp_description
                      SOURCES ${KESTREL_UPNP_SRC}/BasicUPnPDevice.cpp ${KESTREL_UPNP_SRC}/BasicUPnPService.cpp
                              ${KESTREL_UPNP_SRC}/SoapAction.cpp ${KESTREL_UPNP_SRC}/BasicParser.cpp
                              ${KESTREL_UPNP_SRC}/HttpClient.cpp ${KESTREL_UPNP_SRC}/UPnPUtil.cpp
                              ${KESTREL_UPNP_SRC}/UPnPLog.cpp
                      LIBS kestrel_upnp)
kestrel_reader_fuzzer(subtitle_timing
                      SOURCES ${CMAKE_SOURCE_DIR}/src/engine/ks_threads.cpp ${CMAKE_SOURCE_DIR}/src/engine/subtitle_stream.cpp
                      LIBS kestrel_engine)
kestrel_reader_fuzzer(media_tags SOURCES ${CMAKE_SOURCE_DIR}/src/engine/media_info.cpp LIBS kestrel_engine)
kestrel_reader_fuzzer(dlna_entries SOURCES ${CMAKE_SOURCE_DIR}/src/ResourceExplorer/DLNACtrl.cpp LIBS kestrel_explorer)
kestrel_reader_fuzzer(bonjour_record SOURCES ${CMAKE_SOURCE_DIR}/src/WIFIView/KSSearchDevice.cpp LIBS kestrel_wifiview)
