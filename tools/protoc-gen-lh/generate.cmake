# lh_generate_rpc(<out dir> <messages var> <services var> <proto files...>):
# runs protoc with protoc-gen-lh over the .proto files at build time. Writes
# <out dir>/include/rpc/pb/<name>.hpp, <out dir>/src/<name>_messages.cpp (the
# codec) and <out dir>/src/<name>_services.cpp (servers and clients) for each,
# and sets the two variables to the two kinds of sources. Needs protoc (protobuf::protoc or
# LH_PROTOC) and Debian's Python with python3-protobuf.
set(LH_PROTOC_GEN_LH ${CMAKE_CURRENT_LIST_DIR}/protoc-gen-lh)

function(lh_generate_rpc out_dir messages_var services_var)
  set(protos ${ARGN})
  if(NOT DEFINED LH_PLUGIN_PYTHON_CHECKED)
    execute_process(
      COMMAND /usr/bin/python3 -c "import google.protobuf.compiler.plugin_pb2"
      RESULT_VARIABLE python_missing OUTPUT_QUIET ERROR_QUIET)
    if(python_missing)
      message(FATAL_ERROR "protoc-gen-lh needs /usr/bin/python3 with python3-protobuf (scripts/install-deps.sh)")
    endif()
    set(LH_PLUGIN_PYTHON_CHECKED TRUE CACHE INTERNAL "")
  endif()
  if(TARGET protobuf::protoc)
    set(protoc $<TARGET_FILE:protobuf::protoc>)
  else()
    find_program(LH_PROTOC protoc REQUIRED)
    set(protoc ${LH_PROTOC})
  endif()
  set(outputs)
  set(messages)
  set(services)
  set(include_dirs)
  foreach(proto IN LISTS protos)
    get_filename_component(name ${proto} NAME_WE)
    get_filename_component(dir ${proto} DIRECTORY)
    list(APPEND include_dirs -I${dir})
    list(APPEND outputs ${out_dir}/include/rpc/pb/${name}.hpp
         ${out_dir}/src/${name}_messages.cpp ${out_dir}/src/${name}_services.cpp)
    list(APPEND messages ${out_dir}/src/${name}_messages.cpp)
    list(APPEND services ${out_dir}/src/${name}_services.cpp)
  endforeach()
  list(REMOVE_DUPLICATES include_dirs)
  file(MAKE_DIRECTORY ${out_dir})
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${protoc} ${include_dirs} --plugin=protoc-gen-lh=${LH_PROTOC_GEN_LH} --lh_out=${out_dir} ${protos}
    DEPENDS ${protos} ${LH_PROTOC_GEN_LH}
    COMMENT "protoc-gen-lh: the wire layer from the .proto files"
    VERBATIM)
  set(${messages_var} ${messages} PARENT_SCOPE)
  set(${services_var} ${services} PARENT_SCOPE)
endfunction()
