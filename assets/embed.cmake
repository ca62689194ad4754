# Embeds the fixed script texts of assets/ into the program byte for byte, as string constants of
# the generated header <assets/scripts.hpp>. The header is rewritten only when a text changed.
set(PLOMIX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# Writes a generated header, touching it only when its text changed (so nothing rebuilds).
function(plomix_write_generated header body)
  file(WRITE ${PLOMIX_GENERATED_DIR}/assets/${header}.new "${body}")
  configure_file(${PLOMIX_GENERATED_DIR}/assets/${header}.new
                 ${PLOMIX_GENERATED_DIR}/assets/${header} COPYONLY)
endfunction()

function(plomix_embed_texts header)
  set(body "#pragma once\n\n// Generated from assets/ at configure time; do not edit.\n\n")
  string(APPEND body "#include <string_view>\n\nnamespace plomix::assets {\n")
  set(delimiter "plomix_asset")
  math(EXPR last "${ARGC} - 1")
  foreach(index RANGE 1 ${last} 2)
    math(EXPR value_index "${index} + 1")
    set(name "${ARGV${index}}")
    set(file "${CMAKE_SOURCE_DIR}/assets/${ARGV${value_index}}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} text)
    string(FIND "${text}" ")${delimiter}\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${file} holds the raw string delimiter")
    endif()
    string(APPEND body "\ninline constexpr std::string_view ${name} = R\"${delimiter}(${text})${delimiter}\";\n")
  endforeach()
  string(APPEND body "\n}  // namespace plomix::assets\n")
  plomix_write_generated(${header} "${body}")
endfunction()

plomix_embed_texts(scripts.hpp SIGN_SCRIPT sign_script.ps1 LIST_SCRIPT list_script.ps1)

# Embeds the pictures of assets/ byte for byte as arrays of the generated header
# <assets/images.hpp>; the header is rewritten only when a picture changed.
function(plomix_embed_bytes header)
  set(body "#pragma once\n\n// Generated from assets/ at configure time; do not edit.\n\n")
  string(APPEND body "#include <cstdint>\n\nnamespace plomix::assets {\n")
  math(EXPR last "${ARGC} - 1")
  foreach(index RANGE 1 ${last} 2)
    math(EXPR value_index "${index} + 1")
    set(name "${ARGV${index}}")
    set(file "${CMAKE_SOURCE_DIR}/assets/${ARGV${value_index}}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
    string(APPEND body "\ninline constexpr std::uint8_t ${name}[] = {\n${bytes}};\n")
  endforeach()
  string(APPEND body "\n}  // namespace plomix::assets\n")
  plomix_write_generated(${header} "${body}")
endfunction()

plomix_embed_bytes(images.hpp APP_ICON_RGBA app_icon.rgba LOGIN_LOGO_JPEG login_logo.jpg)
