// The platform seam against the real system: processes terminated by pid, files replaced under a reader, renames
// that never replace, new files, locks, process start times and listening-socket owners.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "platform/platform.hpp"
#include "testing/child.hpp"

namespace platform::tests {

// Each case calls the platform functions on real files, locks, processes and sockets, then checks
// both the returned value and what the system shows afterwards. The cases share no state: those
// that touch files work in a ScratchDir of their own, and those that need a second process spawn
// the sleeper binary. Within a case the order counts, because later checks build on the files,
// locks or children that earlier steps left.
VORN_CASE(platform, terminate_process_ends_a_real_child_by_pid) {
    auto child = check::spawn({VORN_SLEEPER_BINARY, "30"});
    CHECK(process_exists(child.pid()), "the sleeper runs");
    CHECK(terminate_process(child.pid()), "pid ", child.pid());
    // SIGTERM on Linux; TerminateProcess with exit code 1 on Windows.
    const int terminated = system_name() == "linux" ? 128 + 15 : 1;
    // A child ended by a signal reports 128 plus the signal's number, so SIGTERM gives 143. The
    // wait must come before the next check: on Linux an ended child that nobody has collected is a
    // zombie, and process_exists would still find it.
    CHECK(child.wait_for(std::chrono::seconds(5)) == std::optional<int>(terminated));
    CHECK(!process_exists(child.pid()), "pid ", child.pid(), " is gone");
}

VORN_CASE(platform, file_replaced_while_another_handle_reads_it) {
    // Readers of the pulse and state files must never block a writer's rename, and must see one whole
    // version or the other.
    check::ScratchDir scratch;
    const auto target = scratch.path() / "pulses.json";
    // On Linux both are longer than read_file's 65536-byte buffer, so a read takes several steps
    // and a rename can land between them. They differ in length and letter, so a mixture or a
    // cut-off copy equals neither.
    const std::string versions[] = {std::string(100000, 'a'), std::string(70000, 'b')};
    // The target has to exist before the reader starts, or its first reads would count as
    // failures.
    CHECK(write_file(target, versions[0]).has_value());
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0}, failed_reads{0};
    std::thread reader([&] {
        while (!done) {
            auto data = read_file(target);
            if (!data) {
                ++failed_reads;
                continue;
            }
            if (*data != versions[0] && *data != versions[1]) ++torn;
            ++reads;
        }
    });
    int failed_renames = 0;
    std::string first_failure;
    for (int i = 0; i < 200; ++i) {
        const auto temp = scratch.path() / ("pulses.json.tmp" + std::to_string(i));
        // Starts with the other version than the one in place: i = 0 writes versions[1] over
        // versions[0], so each successful rename changes the content.
        auto wrote = write_file(temp, versions[(i + 1) % 2]);
        // A failed write of the temporary is passed on as a failed rename, so one counter and one
        // message cover both steps.
        auto renamed = wrote ? rename_replace(temp, target) : Result<void>(std::unexpected(wrote.error()));
        if (!renamed && failed_renames++ == 0) first_failure = renamed.error().message;
    }
    // Must precede the join, which would otherwise wait forever.
    done = true;
    reader.join();
    CHECK_EQ(failed_renames, 0, first_failure);
    CHECK_EQ(torn.load(), 0);
    CHECK_EQ(failed_reads.load(), 0);
    // Without one completed read, the zero count of torn reads would prove nothing.
    CHECK(reads.load() > 0);
}

VORN_CASE(platform, renames_that_never_replace) {
    check::ScratchDir scratch;
    auto source = scratch.path() / "source";
    auto target = scratch.path() / "target";
    CHECK(write_file(source, "new").has_value());
    CHECK(write_file(target, "old").has_value());
    auto refused = rename_noreplace(source, target);
    // A missing source would give NotFound; Other shows that the refusal had a different cause.
    CHECK(!refused && refused.error().kind == ErrorKind::Other, "an existing target must be refused");
    CHECK_EQ(read_file(source).value_or(""), std::string("new"), "the source stays");
    CHECK_EQ(read_file(target).value_or(""), std::string("old"));
    CHECK(rename_noreplace(source, scratch.path() / "free").has_value());
    CHECK(!platform::exists(source) && read_file(scratch.path() / "free").value_or("") == "new");

    // Directories too, each to a name of its own.
    std::vector<std::filesystem::path> asides;
    // Each pass reuses the directory name that the previous one moved away, with the same stem, so
    // only the part rename_aside adds can keep the results apart.
    for (int i = 0; i < 3; ++i) {
        auto dir = scratch.path() / "perch";
        CHECK(create_dirs_private(dir).has_value());
        CHECK(write_file(dir / "info.json", "{}").has_value());
        auto aside = rename_aside(dir, ".removed-perch");
        CHECK(aside.has_value(), aside ? "" : aside.error().message);
        CHECK(!platform::exists(dir) && platform::exists(*aside / "info.json"), path_text_lossy(*aside));
        CHECK(path_text_lossy(aside->filename()).starts_with(".removed-perch-"), path_text_lossy(*aside));
        asides.push_back(*aside);
    }
    CHECK(asides[0] != asides[1] && asides[1] != asides[2] && asides[0] != asides[2]);
}

VORN_CASE(platform, atomic_and_new_files) {
    check::ScratchDir scratch;
    auto path = scratch.path() / "record.json";
    CHECK(write_file_atomic(path, "first").has_value());
    CHECK(write_file_atomic(path, std::string(10000, 'x')).has_value());
    CHECK_EQ(read_file(path).value_or(""), std::string(10000, 'x'));
    std::vector<std::string> names;
    // The iterator also lists names that begin with a dot, as the temporaries of write_file_atomic
    // do on Linux.
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
        names.push_back(path_text_lossy(entry.path().filename()));
    }
    CHECK(names == std::vector<std::string>{"record.json"}, "no temporary is left: ", names.size(), " entries");
    CHECK(!write_file_atomic(scratch.path() / "..", "x"), "a name that is no file is refused");

    // The file holds 10000 bytes here; without truncation 9995 of them would remain after the five
    // new ones.
    CHECK(write_file_nofollow(path, "short").has_value());
    CHECK_EQ(read_file(path).value_or(""), std::string("short"), "rewritten in place and truncated");

    auto fresh = scratch.path() / "fresh";
    CHECK(write_new_file(fresh, "once").has_value());
    CHECK(!write_new_file(fresh, "twice"), "an existing file must be refused");
    CHECK_EQ(read_file(fresh).value_or(""), std::string("once"));

    auto old = std::chrono::system_clock::now() - std::chrono::hours(1);
    // Comes after the last file is created, since adding an entry updates the directory's own
    // time.
    CHECK(set_modification_time(scratch.path(), old).has_value(), "a directory's time");
    auto read_back = modification_time(scratch.path());
    // The difference may have either sign, so both directions are bounded; the slack allows for
    // file systems that store coarser times.
    CHECK(read_back && *read_back - old < std::chrono::seconds(2) && old - *read_back < std::chrono::seconds(2));
}

VORN_CASE(platform, try_acquire_never_waits_for_a_held_lock) {
    check::ScratchDir scratch;
    auto path = scratch.path() / "claim.lock";
    auto first = FileLock::try_acquire(path);
    // The outer result tells whether the attempt itself worked, the inner optional whether the
    // lock was obtained.
    CHECK(first.has_value() && first->has_value(), "a free lock is taken");
    auto start = std::chrono::steady_clock::now();
    // One process can test this on Linux because flock belongs to the open file, not the process:
    // a second open of the same path conflicts with the first.
    auto second = FileLock::try_acquire(path);
    CHECK(second.has_value() && !second->has_value(), "a held lock is not taken");
    CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(1));
    first->reset();
    auto third = FileLock::try_acquire(path);
    CHECK(third.has_value() && third->has_value(), "a released lock is taken again");
}

VORN_CASE(platform, process_start_times) {
    CHECK(!process_start_time(0).has_value());
    auto mine = process_start_time(process_id());
    CHECK(mine.has_value() && *mine <= std::chrono::system_clock::now());
    // A scheduler tick of slack on either side.
    auto before = std::chrono::system_clock::now() - std::chrono::milliseconds(50);
    auto child = check::spawn({VORN_SLEEPER_BINARY, "30"});
    auto after = std::chrono::system_clock::now() + std::chrono::milliseconds(50);
    auto started = process_start_time(child.pid());
    CHECK(started && *started >= before && *started <= after, "the child's start is not when it was spawned");
    child.send_kill();
    // Collecting the child is part of the test: on Linux a zombie keeps its /proc entry, and with
    // it a start time.
    CHECK(child.wait_for(std::chrono::seconds(5)).has_value());
    CHECK(!process_start_time(child.pid()).has_value(), "a process that has ended has no start time");
}

VORN_CASE(platform, listening_socket_owners) {
    auto listener = TcpListener::bind_loopback();
    CHECK(listener.has_value());
    // Started after the bind: between fork and exec a child holds a copy of the listener, so this checks that
    // spawn returns only once the exec has closed it.
    auto child = check::spawn({VORN_SLEEPER_BINARY, "30"});
    auto address = listener->local_address().value();
    auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    auto mine = process_listens_on(process_id(), port);
    auto theirs = process_listens_on(child.pid(), port);
    if (system_name() == "wine") {
        // Wine names no owner of a socket: it cannot be told, and must not be guessed.
        CHECK(!mine.has_value() && !theirs.has_value());
    } else {
        CHECK(mine == std::optional<bool>(true), "our own listener");
        // Comparing with a filled optional makes "cannot be told" fail here, rather than pass as
        // false.
        CHECK(theirs == std::optional<bool>(false), "a process without sockets");
    }
    CHECK(process_listens_on(0, port) == std::optional<bool>(false));
}

}  // namespace platform::tests
