#pragma once

#include <netinet/tcp.h>

// Linux 6.15 added a cap on TCP's retransmission back-off; C library headers older than that
// kernel lack its name. Kernels without it refuse the option with ENOPROTOOPT.
#ifndef TCP_RTO_MAX_MS
#define TCP_RTO_MAX_MS 44
#endif
