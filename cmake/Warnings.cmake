# Every target of ours calls recorder_warnings(); library headers come in as system headers.
function(recorder_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                             -Wnon-virtual-dtor -Wold-style-cast)
    if(RECORDER_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
