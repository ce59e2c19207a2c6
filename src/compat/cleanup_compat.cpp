/*
 * Wraps cleanup_session_in for callers that hold no context: the short form passes an empty
 * keep_whole set to the long one, which resolves the context first.
 */
#include "compat/cleanup_compat.hpp"

#include "compat/vornery_compat.hpp"

namespace vorn::cleanup {

void cleanup_session(const std::optional<std::string>& session_id) { cleanup_session(session_id, {}); }

void cleanup_session(const std::optional<std::string>& session_id, const std::set<std::string>& keep_whole) {
    auto context = common::vornery::context_or_stop();
    if (auto cleaned = cleanup_session_in(context, session_id, keep_whole); !cleaned) platform::stop(cleaned.error().message);
}

}  // namespace vorn::cleanup
