// doctor through the real vorn binary on homes damaged as users damage them: each problem line ends with the
// command that mends it, `doctor --fix` never sends the user back to itself, and what a repair saves is where it
// says.
#include <functional>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/spool.hpp"
#include "platform/platform.hpp"
#include "sqlite/db.hpp"
#include "vorn_home.hpp"

namespace doctor_e2e::tests {
namespace {

using namespace std::chrono_literals;

using vorn_home::has;
using vorn_home::Home;
using vorn_home::Ran;

std::filesystem::path spool_of(const Home& home, const std::string& id) { return home.vornery() / id / "spool.db"; }

// The spool with its side files, as a user deleting it by hand would leave none of them.
void remove_spool(const Home& home, const std::string& id) {
    for (const char* side : {"", "-wal", "-shm"}) std::filesystem::remove(spool_of(home, id).string() + side);
}

void write(const std::filesystem::path& path, const std::string& bytes) {
    CHECK(platform::write_file(path, bytes).has_value(), path);
}

void age(const std::filesystem::path& path) {
    CHECK(platform::set_modification_time(path, std::chrono::system_clock::now() - 1h).has_value(), path);
}

const std::string kGarbage = "these bytes are no database at all\n";

// A perch whose spool was overwritten with bytes that are no database.
void junk_spool(const Home& home, const std::string& id) {
    home.setup(id);
    remove_spool(home, id);
    write(spool_of(home, id), kGarbage);
}

// The perch takes mail again: a message sent to it comes out of its next poll.
void takes_mail(const Home& home, const std::string& id) {
    CHECK_EQ(home.run({"send", id}, "after the repair").status, 0, id);
    CHECK(has(home.run({"poll", id}).out, "after the repair"), id);
}

// The body of the nth message of a torn spool: big enough that a page holds only two of them.
std::string torn_body(int n) { return "row-" + std::to_string(n) + "|" + std::string(1500, 'x'); }

// Sets up `id` with 24 messages, folds them into the database file, and overwrites the page that holds the 12th:
// the rows before and after it stay readable.
void tear_spool(const Home& home, const std::string& id) {
    home.setup(id);
    for (int n = 1; n <= 24; ++n) {
        CHECK(common::spool::spool_message(id, "bob", torn_body(n), home.vornery()).has_value());
    }
    {
        auto db = common::sqlite::Db::open(spool_of(home, id));
        CHECK(db.has_value());
        CHECK(db->exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
    }
    for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(spool_of(home, id).string() + side);
    auto bytes = platform::read_file(spool_of(home, id)).value_or("");
    const std::size_t page = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    auto at = bytes.find("row-12|");
    CHECK(page >= 512 && at != std::string::npos && bytes.find("row-12|", at + 1) == std::string::npos);
    bytes.replace(at / page * page, page, std::string(page, '\xFF'));
    write(spool_of(home, id), bytes);
}

// The problem lines of a doctor's report.
std::vector<std::string> problems(const std::string& out) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < out.size();) {
        auto end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        if (out.compare(at, 9, "problem: ") == 0) lines.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

bool ends_with_command(const std::string& line) { return line.ends_with("`)") && has(line, "run `vorn "); }

// The path a fixed line names after `after`, up to the next "; ".
std::filesystem::path named_after(const std::string& out, const std::string& after) {
    auto at = out.find(after);
    CHECK(at != std::string::npos, "no \"", after, "\" in:\n", out);
    at += after.size();
    return out.substr(at, out.find_first_of(";\n", at) - at);
}

struct Damage {
    const char* name;
    const char* id;
    std::function<void(const Home&)> plant;
    const char* problem;  // the start of its problem line, after "problem: "
    const char* mend;     // the command that line ends with
    const char* later;    // the command a plain doctor names after `doctor --fix`; empty: it finds nothing
    std::function<void(const Home&, const Ran& fixed)> then = [](const Home&, const Ran&) {};
};

}  // namespace

VORN_CASE(doctor_e2e, every_problem_names_its_mend_and_fix_never_sends_the_user_back_to_itself) {
    const Damage damages[] = {
        {"a record of garbage beside waiting mail", "mail",
         [](const Home& home) {
             home.setup("mail");
             CHECK_EQ(home.run({"send", "mail"}, "keep me").status, 0);
             write(home.vornery() / "mail" / "info.json", "{garbage");
         },
         "perch mail has no readable info.json (its spool holds 1 undelivered message(s)", "vorn setup mail",
         "vorn setup mail",
         [](const Home& home, const Ran&) {
             auto setup = home.run({"setup", "mail"});
             CHECK_EQ(setup.status, 0, setup.err);
             auto clean = home.run({"doctor"});
             CHECK(clean.status == 0 && clean.out.empty(), "setup did not mend the record:\n", clean.out);
             auto polled = home.run({"poll", "mail"});
             CHECK(polled.status == 0 && has(polled.out, "keep me"), "setup lost the mail: ", polled.out, polled.err);
         }},
        {"a deleted spool", "lone",
         [](const Home& home) {
             home.setup("lone");
             remove_spool(home, "lone");
         },
         "perch lone has no spool.db", "vorn doctor --fix", "",
         [](const Home& home, const Ran& fixed) {
             CHECK(has(fixed.out, "fixed: perch lone has no spool.db"), fixed.out);
             takes_mail(home, "lone");
         }},
        {"a spool that is no database", "junk",
         [](const Home& home) { junk_spool(home, "junk"); },
         "spool of junk is damaged", "vorn doctor --fix", "",
         [](const Home& home, const Ran& fixed) {
             CHECK(has(fixed.out, "no row could be read from it; started an empty spool"), fixed.out);
             auto damaged = named_after(fixed.out, "moved to ");
             CHECK_EQ(damaged.parent_path(), home.vornery() / "junk");
             CHECK(damaged.filename().string().starts_with("spool.db.damaged-"), damaged);
             CHECK_EQ(platform::read_file(damaged).value_or(""), kGarbage, "the damaged spool is kept as it was");
             takes_mail(home, "junk");
         }},
        {"a spool torn in the middle", "torn", [](const Home& home) { tear_spool(home, "torn"); },
         "spool of torn is damaged", "vorn doctor --fix", "",
         [](const Home& home, const Ran& fixed) {
             auto damaged = named_after(fixed.out, "moved to ");
             auto rows = named_after(fixed.out, "undelivered) to ");
             CHECK_EQ(rows.parent_path(), home.vornery() / "torn", "the rows lie in the perch directory");
             CHECK(platform::exists(damaged), damaged);
             auto copy = platform::read_file(rows).value_or("");
             CHECK(copy.starts_with("# rows that could still be read from " + damaged.string()), copy.substr(0, 200));
             // Rows on both sides of the torn page, one per line with its columns; none from the page itself.
             CHECK(has(copy, "\n1\tbob\t" + torn_body(1) + "\t"), "the first row is missing");
             CHECK(has(copy, "\n24\tbob\t" + torn_body(24) + "\t"), "the last row is missing");
             CHECK(!has(copy, "row-12|"), "a row of the torn page was copied");
             CHECK(has(copy, "\t0\t0\n"), "rows carry their delivered and deferred columns");
             takes_mail(home, "torn");
         }},
        {"a spool of garbage beside a record of garbage, both long untouched", "husk",
         [](const Home& home) {
             junk_spool(home, "husk");
             write(home.vornery() / "husk" / "info.json", "{");
             age(home.vornery() / "husk" / "info.json");
             age(home.vornery() / "husk");
         },
         "perch husk has no readable info.json", "vorn setup husk", "vorn setup husk",
         [](const Home&, const Ran& fixed) {
             CHECK(has(fixed.out, "fixed: spool of husk is damaged"), fixed.out);
             auto damaged = named_after(fixed.out, "moved to ");
             CHECK(platform::exists(damaged), "the saved spool went with a perch taken for dead: ", fixed.out);
         }},
    };
    for (const auto& d : damages) {
        Home home;
        d.plant(home);
        auto looked = home.run({"doctor"});
        CHECK_EQ(looked.status, 1, d.name, ":\n", looked.out);
        bool named = false;
        for (const auto& line : problems(looked.out)) {
            CHECK(ends_with_command(line), d.name, ": leads nowhere: ", line);
            if (line.starts_with(std::string("problem: ") + d.problem)) {
                named = true;
                CHECK(line.ends_with("`" + std::string(d.mend) + "`)"), d.name, ": ", line);
            }
        }
        CHECK(named, d.name, ": no \"", d.problem, "\" in:\n", looked.out);

        auto fixed = home.run({"doctor", "--fix"});
        CHECK(!has(fixed.out, "doctor --fix"), d.name, ": --fix sends the user back to itself:\n", fixed.out);
        for (const auto& line : problems(fixed.out)) CHECK(ends_with_command(line), d.name, ": ", line);

        auto again = home.run({"doctor"});
        if (*d.later == '\0') {
            CHECK(again.status == 0 && again.out.empty(), d.name, ": still wrong after --fix:\n", again.out);
        } else {
            auto left = problems(again.out);
            CHECK(!left.empty(), d.name, ": ", again.out);
            for (const auto& line : left) {
                CHECK(line.ends_with("`" + std::string(d.later) + "`)"), d.name, ": after --fix: ", line);
            }
        }
        d.then(home, fixed);
    }
}

}  // namespace doctor_e2e::tests
