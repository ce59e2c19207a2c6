// vorn-bridge at work: one connection to the NATS server for this machine, a publisher that sends the outbox in
// row order, and a receiver that fetches this machine's stream and hands each message to its perch.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/config.hpp"
#include "common/context.hpp"

namespace bridge {

// Runs until a stop signal (SIGTERM, SIGINT). Returns the process's exit status; problems go to standard error,
// one line each, without a secret in them.
int run(const Config& config, const common::context::Context& context);

// Makes (or finds) the stream, consumer and directory that each of `machines` needs, each kept in `replicas`
// copies (a cluster's servers), then returns: for an administrator's credential, where machines may not make
// their own.
int create(const Config& config, const common::context::Context& context, const std::vector<std::string>& machines,
           int replicas);

}  // namespace bridge
