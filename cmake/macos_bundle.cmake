# macOS: Korvelle.app with its Info.plist and the FFmpeg program beside the executable.
# Nothing here applies to other systems. What a macOS build needs is in the README.
if(NOT APPLE)
  return()
endif()

set(KORVELLE_FFMPEG_SIDECAR "" CACHE FILEPATH "ffmpeg program (arm64) to ship inside Korvelle.app")

set_target_properties(korvelle PROPERTIES
  OUTPUT_NAME ${KORVELLE_PRODUCT_NAME}
  MACOSX_BUNDLE ON
  MACOSX_BUNDLE_INFO_PLIST ${CMAKE_SOURCE_DIR}/packaging/macos/Info.plist.in
  MACOSX_BUNDLE_BUNDLE_NAME ${KORVELLE_PRODUCT_NAME}
  MACOSX_BUNDLE_GUI_IDENTIFIER ${KORVELLE_BUNDLE_ID}
  MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION}
  MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION}
  XCODE_ATTRIBUTE_PRODUCT_BUNDLE_IDENTIFIER ${KORVELLE_BUNDLE_ID})

# The recorder looks for "ffmpeg-<target triple>" next to its executable first.
if(KORVELLE_FFMPEG_SIDECAR)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "arm64|aarch64")
    set(ffmpeg_sidecar_name ffmpeg-aarch64-apple-darwin)
  else()
    set(ffmpeg_sidecar_name ffmpeg-x86_64-apple-darwin)
  endif()
  add_custom_command(TARGET korvelle POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy ${KORVELLE_FFMPEG_SIDECAR} $<TARGET_FILE_DIR:korvelle>/${ffmpeg_sidecar_name}
    VERBATIM)
endif()
