#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "scripted_service.hpp"

namespace session_test {

using scripted_service::binary_opcode;
using scripted_service::close_opcode;
using scripted_service::continuation_opcode;
using scripted_service::Family;
using scripted_service::Frame;
using scripted_service::Peer;
using scripted_service::PeerClosed;
using scripted_service::ping_opcode;
using scripted_service::pong_opcode;
using scripted_service::Signal;
using scripted_service::text_opcode;
using scripted_service::unused_port;

// The scripted service of a test: whatever it finds wrong fails the test that runs it.
class ScriptedServer : public scripted_service::ScriptedServer {
public:
    explicit ScriptedServer(Script script, Family family = Family::V4)
        : scripted_service::ScriptedServer(
              std::move(script), [](const std::string& failure) { ADD_FAILURE() << failure; },
              family) {}
};

}  // namespace session_test
