# kivo_embed_frontend(<target> <folder>): an object library holding the generated table of the
# folder's files; the build fails when the folder has no index.html.
function(kivo_embed_frontend target folder)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS "${folder}/*")
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND kivo-embed-assets "${folder}" "${_out}"
    DEPENDS kivo-embed-assets ${_files}
    COMMENT "Embedding front end ${folder}"
    VERBATIM)
  add_library(${target} OBJECT "${_out}")
  target_link_libraries(${target} PRIVATE kivo::context)
endfunction()

# kivo_build_settings(<target> <identifier> [ENDPOINTS_JSON <json array>] [ASSET_HOST <host>]
# [CODE_HOST <host>] [PUBLIC_KEY <base64>] [TEST_TRUST_FILE <pem file>]): the build settings of
# one flavour as an object library; an executable that links one gets that flavour. With WEAK the
# source is only generated (into <target>_SOURCE in the caller's scope) with weak definitions, the
# defaults that any linked flavour overrides.
function(kivo_build_settings target identifier)
  cmake_parse_arguments(KBS "WEAK" "ENDPOINTS_JSON;ASSET_HOST;CODE_HOST;PUBLIC_KEY;TEST_TRUST_FILE" "" ${ARGN})
  set(KIVO_SETTINGS_IDENTIFIER "${identifier}")
  set(KIVO_SETTINGS_ASSET_HOST "${KIVO_UPDATE_ASSET_HOST}")
  if(KBS_ASSET_HOST)
    set(KIVO_SETTINGS_ASSET_HOST "${KBS_ASSET_HOST}")
  endif()
  set(KIVO_SETTINGS_CODE_HOST "${KIVO_UPDATE_CODE_HOST}")
  if(KBS_CODE_HOST)
    set(KIVO_SETTINGS_CODE_HOST "${KBS_CODE_HOST}")
  endif()
  set(KIVO_SETTINGS_PUBLIC_KEY "${KIVO_UPDATER_PUBLIC_KEY}")
  if(KBS_PUBLIC_KEY)
    set(KIVO_SETTINGS_PUBLIC_KEY "${KBS_PUBLIC_KEY}")
  endif()
  set(KIVO_SETTINGS_TEST_TRUST_FILE "${KBS_TEST_TRUST_FILE}")
  if(KBS_ENDPOINTS_JSON)
    set(KIVO_SETTINGS_ENDPOINTS_JSON "${KBS_ENDPOINTS_JSON}")
  else()
    set(KIVO_SETTINGS_ENDPOINTS_JSON "[\"https://${KIVO_SETTINGS_ASSET_HOST}/kivo/desktop/stable/latest.json\",\"https://${KIVO_SETTINGS_CODE_HOST}/${KIVO_UPDATE_CODE_ORGANISATION}/kivo-desktop/releases/latest/download/latest.json\"]")
  endif()
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  if(KBS_WEAK)
    set(KIVO_SETTINGS_ATTRIBUTE "[[gnu::weak]] extern ")
  else()
    set(KIVO_SETTINGS_ATTRIBUTE "")
  endif()
  configure_file("${PROJECT_SOURCE_DIR}/src/context/build_settings.cpp.in" "${_out}" @ONLY)
  if(KBS_WEAK)
    set(${target}_SOURCE "${_out}" PARENT_SCOPE)
    return()
  endif()
  add_library(${target} OBJECT "${_out}")
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src")
endfunction()

# kivo_embed_text(<target> <symbol> <file>): a source defining `extern const char <symbol>[]` with
# the file's text, so that injected scripts live in real .js files.
function(kivo_embed_text target symbol file)
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${_out} -DSYMBOL=${symbol}
            -P "${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake"
    DEPENDS "${file}" "${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake"
    VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
endfunction()
