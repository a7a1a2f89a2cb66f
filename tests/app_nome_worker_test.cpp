// The worker name: --worker, then COMPUTERNAME or HOSTNAME, then `hostname` through PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "mining/nome_worker.hpp"

namespace zelk_worker {
namespace {

using Variabili = std::map<std::string, std::string>;

struct Caso {
    const char* descrizione;
    std::vector<std::string> argomenti;
    Variabili variabili;
    // hostname_chiamato records whether the case expects the hostname source to be consulted at
    // all.
    std::optional<std::string> hostname;  // nothing: the command cannot be run
    std::string atteso;
    bool hostname_chiamato;
};

TEST(NomeWorker, Fallbacks) {
    // A --worker value is taken as given, even empty or option-like, but a --worker with no
    // following argument is ignored. A usable COMPUTERNAME is returned untrimmed. A COMPUTERNAME
    // that is blank or holds a control character skips HOSTNAME and goes straight to the command.
    // A COMPUTERNAME that is not UTF-8 still lets HOSTNAME be tried.
    const std::vector<Caso> casi = {
        {"--worker wins", {"--worker", "rig1"}, {{"COMPUTERNAME", "pc"}}, "h\n", "rig1", false},
        {"--worker empty", {"--worker", ""}, {{"COMPUTERNAME", "pc"}}, "h\n", "", false},
        {"--worker --gpu", {"--worker", "--gpu"}, {}, "h\n", "--gpu", false},
        {"--worker last", {"--worker"}, {{"COMPUTERNAME", "pc"}}, "h\n", "pc", false},
        {"COMPUTERNAME untrimmed", {}, {{"COMPUTERNAME", " pc1 "}, {"HOSTNAME", "x"}}, "h\n",
         " pc1 ", false},
        {"HOSTNAME when COMPUTERNAME unset", {}, {{"HOSTNAME", "rig2"}}, "h\n", "rig2", false},
        {"blank COMPUTERNAME skips HOSTNAME", {}, {{"COMPUTERNAME", "  "}, {"HOSTNAME", "rig2"}},
         "rig7\n", "rig7", true},
        {"empty COMPUTERNAME skips HOSTNAME", {}, {{"COMPUTERNAME", ""}, {"HOSTNAME", "rig2"}},
         "rig7\n", "rig7", true},
        {"invalid COMPUTERNAME leads on", {}, {{"COMPUTERNAME", "\xff"}, {"HOSTNAME", "rig2"}},
         "h\n", "rig2", false},
        {"blank HOSTNAME", {}, {{"HOSTNAME", "\t"}}, "rig7\n", "rig7", true},
        {"invalid HOSTNAME", {}, {{"HOSTNAME", "r\xc3"}}, "rig7\n", "rig7", true},
        {"hostname trimmed", {}, {}, "  rig7 \r\n", "rig7", true},
        {"hostname inner blanks kept", {}, {}, "my rig\n", "my rig", true},
        {"hostname blank", {}, {}, " \n", "worker", true},
        {"hostname empty", {}, {}, "", "worker", true},
        {"hostname not UTF-8", {}, {}, "rig\xff\n", "worker", true},
        {"no hostname command", {}, {}, std::nullopt, "worker", true},
        {"unicode blank variable", {}, {{"COMPUTERNAME", "\xe3\x80\x80"}}, std::nullopt, "worker",
         true},
        // A default name that would carry a header into every request is passed over.
        {"COMPUTERNAME with CR LF skips HOSTNAME", {},
         {{"COMPUTERNAME", "pc\r\nX-Injected: 1"}, {"HOSTNAME", "rig2"}}, "rig7\n", "rig7", true},
        {"HOSTNAME with ESC", {}, {{"HOSTNAME", "rig\x1b[2J"}}, "rig7\n", "rig7", true},
        {"COMPUTERNAME with a C1 control", {}, {{"COMPUTERNAME", "pc\xc2\x85"}}, "rig7\n", "rig7",
         true},
        {"COMPUTERNAME with DEL", {}, {{"COMPUTERNAME", "pc\x7f"}}, "rig7\n", "rig7", true},
        {"hostname with an inner LF", {}, {}, "rig7\nX-Injected: 1\n", "worker", true},
        {"hostname with an inner tab", {}, {}, "my\trig\n", "worker", true},
        // A --worker value is the user's own: start-up refuses it, it is not altered here.
        {"--worker with CR LF kept", {"--worker", "a\r\nb"}, {}, "h\n", "a\r\nb", false},
    };
    for (const auto& c : casi) {
        bool chiamato = false;
        // The two sources replace the environment and the command: the first reads the case's
        // variables, and the second reports the case's output and records that it was asked.
        detail::FontiNome fonti{
            [&](const char* nome) -> std::optional<std::string> {
                const auto it = c.variabili.find(nome);
                if (it == c.variabili.end()) return std::nullopt;
                return it->second;
            },
            [&] {
                chiamato = true;
                return c.hostname;
            }};
        // argv[0] comes first, as on a real command line.
        Argomenti a{"zelk-gpu"};
        a.insert(a.end(), c.argomenti.begin(), c.argomenti.end());
        EXPECT_EQ(detail::nome_worker(a, fonti), c.atteso) << c.descrizione;
        EXPECT_EQ(chiamato, c.hostname_chiamato) << c.descrizione;
    }
}

// Runs the real lookup with a PATH that holds only a directory of our own.
class HostnameSuPath : public ::testing::Test {
protected:
    // Saves the three variables so TearDown can restore them. PATH is then set to a fresh
    // directory made by mkdtemp, so only a script written there can answer as hostname.
    void SetUp() override {
        for (const char* nome : {"PATH", "COMPUTERNAME", "HOSTNAME"}) {
            if (const char* v = std::getenv(nome)) salvate_[nome] = v;
        }
        char modello[] = "/tmp/zelk-hostname-XXXXXX";
        ASSERT_NE(::mkdtemp(modello), nullptr);
        cartella_ = modello;
        ::setenv("PATH", cartella_.c_str(), 1);
        ::unsetenv("COMPUTERNAME");
        ::unsetenv("HOSTNAME");
    }
    void TearDown() override {
        // Variables that were unset before SetUp are unset again instead of being left at the
        // test's values.
        for (const char* nome : {"PATH", "COMPUTERNAME", "HOSTNAME"}) {
            const auto it = salvate_.find(nome);
            if (it != salvate_.end()) {
                ::setenv(nome, it->second.c_str(), 1);
            } else {
                ::unsetenv(nome);
            }
        }
        std::filesystem::remove_all(cartella_);
    }
    // A fake `hostname` that runs the given shell lines.
    void finto_hostname(const std::string& corpo) {
        // Each call overwrites the script, and owner_all makes it executable.
        const auto percorso = cartella_ / "hostname";
        std::ofstream(percorso) << "#!/bin/sh\n" << corpo << "\n";
        std::filesystem::permissions(percorso, std::filesystem::perms::owner_all);
    }

    std::filesystem::path cartella_;
    std::map<std::string, std::string> salvate_;
};

TEST_F(HostnameSuPath, OutputIsCapturedAndTrimmed) {
    finto_hostname("printf 'rig7\\n'");
    // uscita_hostname returns the raw output with its newline; nome_worker returns it trimmed.
    EXPECT_EQ(uscita_hostname(), "rig7\n");
    EXPECT_EQ(nome_worker({"zelk-gpu"}), "rig7");
}

TEST_F(HostnameSuPath, ExitStatusIsNotConsultedAndStderrIsNotOutput) {
    // A non-zero exit, text on standard error and a missing final newline still give the printed
    // name.
    finto_hostname("echo noise >&2; printf 'rig9'; exit 3");
    EXPECT_EQ(nome_worker({"zelk-gpu"}), "rig9");
}

TEST_F(HostnameSuPath, MissingCommandGivesWorker) {
    // With no script on PATH the command cannot run, so there is no output and the fallback name
    // is used.
    EXPECT_EQ(uscita_hostname(), std::nullopt);
    EXPECT_EQ(nome_worker({"zelk-gpu"}), "worker");
}

TEST_F(HostnameSuPath, BlankOrInvalidOutputGivesWorker) {
    finto_hostname("printf '  \\n'");
    EXPECT_EQ(nome_worker({"zelk-gpu"}), "worker");
    // Octal 377 puts a byte into the output that is not valid UTF-8, so that output is refused as
    // well.
    finto_hostname("printf 'r\\377g\\n'");
    EXPECT_EQ(nome_worker({"zelk-gpu"}), "worker");
}

TEST_F(HostnameSuPath, CommandDoesNotReadOurStandardInput) {
    finto_hostname("if read x; then printf 'read'; else printf 'eof'; fi");
    // The script prints "eof" only if its read finds end of file at once, so it is not reading the
    // test's own input.
    EXPECT_EQ(nome_worker({"zelk-gpu"}), "eof");
}

TEST_F(HostnameSuPath, EnvironmentComesFirst) {
    finto_hostname("printf 'rig7\\n'");
    ::setenv("HOSTNAME", "rig2", 1);
    EXPECT_EQ(nome_worker({"zelk-gpu"}), "rig2");
    ::setenv("COMPUTERNAME", "  ", 1);
    EXPECT_EQ(nome_worker({"zelk-gpu"}), "rig7");
    ::setenv("COMPUTERNAME", " pc1 ", 1);
    EXPECT_EQ(nome_worker({"zelk-gpu"}), " pc1 ");
}

}  // namespace
}  // namespace zelk_worker
