# Embeds the fixed script texts of assets/ into the program byte for byte, as string constants of
# the generated header <assets/scripts.hpp>. The header is rewritten only when a text changed.
set(PLOMIX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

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
  file(WRITE ${PLOMIX_GENERATED_DIR}/assets/${header}.new "${body}")
  configure_file(${PLOMIX_GENERATED_DIR}/assets/${header}.new
                 ${PLOMIX_GENERATED_DIR}/assets/${header} COPYONLY)
endfunction()

plomix_embed_texts(scripts.hpp SIGN_SCRIPT sign_script.ps1 LIST_SCRIPT list_script.ps1)
