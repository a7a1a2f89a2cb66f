// Reading the digest calculator's sixteen fields: line forms, prefixes and errors.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "offline/campi_digest.hpp"

namespace zelk_worker {
namespace {

using zelk::u128;

// Feeds the text through a pipe, as standard input would be.
zelk::Esito<zelk::pow::Campi, std::string> leggi(const std::string& testo) {
    // Any failure to create the pipe is returned as an error string, so the test reports it
    // instead of crashing.
    int tubo[2];
    if (::pipe(tubo) != 0) return zelk::fallimento("pipe failed");
    // Writing happens on its own thread, so input larger than the pipe buffer
    // (LongLineInLargeInput sends over 200 KB) cannot block before leggi_campi starts draining.
    // Closing the write end gives the reader end of file.
    std::thread scrittore([&] {
        std::size_t fatto = 0;
        while (fatto < testo.size()) {
            const ssize_t w = ::write(tubo[1], testo.data() + fatto, testo.size() - fatto);
            // A failed or zero-length write stops writing; the close below still ends the reader's
            // input.
            if (w <= 0) break;
            fatto += static_cast<std::size_t>(w);
        }
        ::close(tubo[1]);
    });
    // The thread is joined before the read end is closed, so the writer is never left writing into
    // a closed pipe.
    auto esito = leggi_campi(tubo[0]);
    scrittore.join();
    ::close(tubo[0]);
    return esito;
}

// fine follows every value, the last one included.
std::string righe(const std::vector<std::string>& valori, const std::string& fine = "\n") {
    std::string testo;
    for (const auto& v : valori) testo += v + fine;
    return testo;
}

std::vector<std::string> sedici(const std::string& valore) {
    return std::vector<std::string>(16, valore);
}

TEST(CampoEsadecimale, Forms) {
    const u128 massimo = ~u128{0};
    // Each case pairs a text with its value, or nullopt for a rejection. Lower-case "0x" prefixes
    // may repeat and may precede one '+', but '+' before "0x" is refused. Leading zeros do not
    // count toward the 128-bit limit: 35 zeros are zero, and four zeros before 32 f digits still
    // give the maximum.
    const std::vector<std::pair<std::string, std::optional<u128>>> casi = {
        {"0", 0},
        {"0x0", 0},
        {"+0", 0},
        {std::string(35, '0'), 0},
        {"1f", 31},
        {"1F", 31},
        {"0x0x1f", 31},
        {"0x+1f", 31},
        {"0X1F", std::nullopt},
        {"0x", std::nullopt},
        {"+", std::nullopt},
        {"+0x1f", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {"1 2", std::nullopt},
        {"zz", std::nullopt},
        {"ffffffffffffffffffffffffffffffff", massimo},
        {"0000ffffffffffffffffffffffffffffffff", massimo},
        {"100000000000000000000000000000000", std::nullopt},  // 2^128
        {"0f1e2d3c4b5a69788796a5b4c3d2e1f0",
         poseidon2b::u128_da(0x0f1e2d3c4b5a6978ULL, 0x8796a5b4c3d2e1f0ULL)},
    };
    for (const auto& [testo, atteso] : casi) {
        EXPECT_EQ(campo_esadecimale(testo), atteso) << "[" << testo << "]";
    }
}

TEST(LeggiCampi, SixteenValuesInOrder) {
    std::vector<std::string> v;
    // The last two digits are upper case, so digit case is checked together with the order.
    for (const char* h : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "a", "b", "c", "d", "E", "F"}) {
        v.push_back(h);
    }
    const auto esito = leggi(righe(v));
    ASSERT_TRUE(esito.ok());
    // Field i holding value i confirms that fields are kept in input order.
    for (int i = 0; i < 16; ++i) EXPECT_EQ((*esito)[i], u128(i));
}

TEST(LeggiCampi, AcceptedLineForms) {
    // "no final newline" keeps 31 of the 32 bytes of sixteen "7\n" lines, dropping only the last
    // newline. The "several BOMs" case puts its first value on a line led by two marks and blanks,
    // followed by 15 more lines, for 16 fields.
    const std::vector<std::pair<const char*, std::string>> casi = {
        {"CR LF", righe(sedici("7"), "\r\n")},
        {"no final newline", righe(sedici("7")).substr(0, 31)},
        {"BOM first", "\xef\xbb\xbf" + righe(sedici("7"))},
        {"several BOMs then blanks", "\xef\xbb\xbf\xef\xbb\xbf  7\n" + righe(std::vector<std::string>(15, "7"))},
        {"blank lines around", "\n  \n" + righe(sedici("7"), "\n\n") + " \t\n\n"},
        {"blank seventeenth line", righe(sedici("7")) + "   \n"},
        {"not UTF-8 counts as blank", "\xff\xfe\n" + righe(sedici("7")) + "\xc3\n"},
        {"prefixes", righe(sedici("0x0x07"))},
        {"unicode blanks", righe(sedici("\xe3\x80\x80" "7\xc2\xa0"))},
        {"lone CR stays part of the line and is white space", righe(sedici("7"), "\r\r\n")},
    };
    for (const auto& [nome, testo] : casi) {
        const auto esito = leggi(testo);
        ASSERT_TRUE(esito.ok())
            << nome << ": " << esito.errore();
        for (const auto campo : *esito) EXPECT_EQ(campo, u128(7)) << nome;
    }
}

TEST(LeggiCampi, Errors) {
    const std::vector<std::pair<std::string, std::string>> casi = {
        {"", "expected 16 fields, read 0\n"},
        {"\n\n  \n", "expected 16 fields, read 0\n"},
        {righe(std::vector<std::string>(15, "1")), "expected 16 fields, read 15\n"},
        {"zz\n", "line 0: not a 128-bit hex value: zz\n"},
        {"1\n2\n\n\n\n  xyz  \n", "line 2: not a 128-bit hex value: xyz\n"},
        {"0x0X1F\n", "line 0: not a 128-bit hex value: 0x0X1F\n"},
        {"0x\n", "line 0: not a 128-bit hex value: 0x\n"},
        {"100000000000000000000000000000000\n",
         "line 0: not a 128-bit hex value: 100000000000000000000000000000000\n"},
        {righe(sedici("0")) + "junk\n", "more than 16 input fields\n"},
        {righe(sedici("0")) + "\n\n5\n", "more than 16 input fields\n"},
        // The surplus line is reported, not parsed, even when it is not a number.
        {righe(sedici("0")) + "zz\nzz\n", "more than 16 input fields\n"},
        {"\xef\xbb\xbf \xef\xbb\xbf" "1\n", "line 0: not a 128-bit hex value: \xef\xbb\xbf" "1\n"},
    };
    for (const auto& [testo, atteso] : casi) {
        const auto esito = leggi(testo);
        ASSERT_TRUE(!esito.ok()) << atteso;
        EXPECT_EQ(esito.errore(), atteso);
    }
}

// A pipe whose write end is closed before any read gives end of file at once, the same as empty
// input.
TEST(LeggiCampi, ClosedInputReadsNothing) {
    int tubo[2];
    ASSERT_EQ(::pipe(tubo), 0);
    ::close(tubo[1]);
    const auto esito = leggi_campi(tubo[0]);
    ::close(tubo[0]);
    ASSERT_TRUE(!esito.ok());
    EXPECT_EQ(esito.errore(), "expected 16 fields, read 0\n");
}

// The descriptor is closed again before use, and that is reported like empty input, unlike the
// read failure in the next test.
TEST(LeggiCampi, DescriptorThatIsNotOpenReadsLikeAnEmptyInput) {
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const auto esito = leggi_campi(fd);
    ASSERT_TRUE(!esito.ok());
    EXPECT_EQ(esito.errore(), "expected 16 fields, read 0\n");
}

TEST(LeggiCampi, UnreadableInputIsGivenUp) {
    // Reading a descriptor opened only for writing fails every time.
    int tubo[2];
    ASSERT_EQ(::pipe(tubo), 0);
    // The write end of a pipe is passed as the input, so every read fails.
    const auto esito = leggi_campi(tubo[1]);
    ::close(tubo[0]);
    ::close(tubo[1]);
    ASSERT_TRUE(!esito.ok());
    EXPECT_EQ(esito.errore(), "standard input could not be read\n");
}

TEST(LeggiCampi, LongLineInLargeInput) {
    // A value padded with many leading zeros crosses several read blocks.
    const std::string lungo = std::string(200000, '0') + "ab";
    std::vector<std::string> v = sedici("1");
    v[5] = lungo;
    const auto esito = leggi(righe(v));
    ASSERT_TRUE(esito.ok());
    EXPECT_EQ((*esito)[5], u128(0xab));
}

}  // namespace
}  // namespace zelk_worker
