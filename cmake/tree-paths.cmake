# The tree's paths a host program reads (the programs a test runs, the
# images, the sources), as NAME VALUE pairs: each NAME becomes a const char *
# defined in one small generated source of the program's own. As compile
# definitions of its objects (-DNAME="/path/...") they made those objects
# differ in every clone, so no clone found another's in the compiler cache.
function(vantorel_tree_paths target)
  set(decls "")
  set(defs "")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name value)
    string(APPEND decls "extern const char *const vantorel_path_${name};\n")
    string(APPEND defs "extern const char *const vantorel_path_${name} = \"${value}\";\n")
    target_compile_definitions(${target} PRIVATE ${name}=vantorel_path_${name})
  endwhile()
  set(stem ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths)
  file(GENERATE OUTPUT ${stem}.h CONTENT "${decls}")
  file(GENERATE OUTPUT ${stem}.cpp CONTENT "${decls}${defs}")
  target_sources(${target} PRIVATE ${stem}.cpp)
  target_compile_options(${target} PRIVATE "SHELL:-include ${stem}.h")
endfunction()
