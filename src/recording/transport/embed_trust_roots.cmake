# Turns a PEM bundle into a C++ source. Each certificate becomes its own literal, since one
# literal for the whole bundle would exceed what ISO C++ guarantees a compiler accepts.
file(READ "${INPUT}" bundle)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certificates
       "${bundle}")
list(LENGTH certificates count)
if(count EQUAL 0)
    message(FATAL_ERROR "No certificates in ${INPUT}")
endif()
set(body "")
foreach(certificate IN LISTS certificates)
    string(APPEND body "    R\"pem(${certificate}\n)pem\",\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${INPUT} (${count} certificates); do not edit.
#include \"recording/transport/trust_roots.hpp\"

#include <string>

namespace recording::transport {

namespace {

constexpr const char* certificates[] = {
${body}};

}  // namespace

std::string builtin_root_certificates() {
    std::string joined;
    for (const char* certificate : certificates) joined += certificate;
    return joined;
}

}  // namespace recording::transport
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
