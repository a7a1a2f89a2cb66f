// The HTTP/1.1 transport: reading replies byte for byte from a real loopback server,
// the exact request text, connecting and the idle list.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "http/risposta.hpp"
#include "rilascio/umano.hpp"
#include "rpc/nodo.hpp"
#include "support/ascolto.hpp"
#include "support/messaggi_http.hpp"
#include "support/regressioni.hpp"
#include "support/server_http.hpp"

namespace {

using namespace std::chrono_literals;
using zelk_test::Canale;
using zelk_test::Copione;
using zelk_test::risposta_http;
using zelk_test::ServerHttp;
using zelk::rpc::ErroreRpc;
using zelk::rpc::Nodo;
using zelk::rpc::Regolazioni;
using zelk::Esito;

// Flattens both outcomes into one string so a single EXPECT_EQ can check either. The "ok:" prefix
// keeps an empty body ("ok:") apart from an error whose text happens to equal the body.
std::string descrivi(const Esito<std::string, ErroreRpc>& r) {
    return r ? "ok:" + *r : r.errore().testo();
}

// One exchange on a new connection against a server running `copione`.
Esito<std::string, ErroreRpc> un_giro_con(Copione copione, Regolazioni regolazioni = {}) {
    // The server is scoped to this call, so each case gets its own listener and port, and the
    // server is destroyed once the exchange returns.
    ServerHttp server({std::move(copione)});
    auto nodo = Nodo::nuovo(server.indirizzo(), "t", "/", std::move(regolazioni));
    return nodo->un_giro(std::nullopt, "{}");
}

// Reads the request, sends the pieces one after the other (pausing between them), closes.
Copione pezzi(std::vector<std::string> parti) {
    // The pieces are moved into the script, so it owns them after pezzi returns. If reading the
    // request fails, the script sends nothing and the client only sees the connection close.
    return [parti = std::move(parti)](Canale& c) {
        if (!c.leggi_richiesta()) return;
        // TCP_NODELAY turns off Nagle's algorithm, so each small piece leaves at once instead of
        // waiting to be merged with the next one. This lets the 20 ms pauses actually split what
        // the client receives.
        const int uno = 1;
        ::setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
        for (std::size_t i = 0; i < parti.size(); ++i) {
            // The pause goes only between pieces, so a single piece is sent without delay and an
            // empty list sends nothing before the close.
            if (i > 0) c.aspetta(20ms);
            c.invia(parti[i]);
        }
    };
}

// One reply-reading case, written to the socket by pezzi. Through the name generator below, nome
// becomes the test's name suffix, so it must be unique and contain only letters, digits and
// underscores.
struct CasoRisposta {
    const char* nome;
    std::vector<std::string> parti;  // sent with a pause between them, then the server closes
    std::string atteso;              // "ok:" + body, or the error's display text
};

class Lettura : public ::testing::TestWithParam<CasoRisposta> {};

// Each instantiation starts a fresh server and node, so no two cases share a connection.
TEST_P(Lettura, DaIlRisultatoAtteso) {
    const auto& caso = GetParam();
    EXPECT_EQ(descrivi(un_giro_con(pezzi(caso.parti))), caso.atteso);
}

// Shared by every case where the reader finds no usable length. A non-numeric, negative or 2^64
// Content-Length counts as absent. Even a 204 with no length gets this error rather than an empty
// body.
const std::string NO_LUNGHEZZA =
    "malformed reply: no Content-Length and the reply is not chunked: there is no way to know "
    "where the body ends without waiting for the timeout";

// Notable expectations: bytes past Content-Length are dropped. Chunked wins when both framings are
// present, and it is recognised case-insensitively after other codings. Chunk extensions after ';'
// and blanks around the size are skipped. In chunked_many, the two bytes after the 10-byte chunk
// are passed over although they are "XY". A 17-digit hex size is unreadable, while
// ffffffffffffffff fails at the 64 KiB bound. The first Content-Length line (3) wins over the
// later 1. UTF-8 is checked on the joined body, so a multi-byte sequence split across three chunks
// is accepted.
INSTANTIATE_TEST_SUITE_P(
    Casi, Lettura,
    ::testing::Values(
        CasoRisposta{"content_length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, "ok:hello"},
        CasoRisposta{"content_length_zero", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, "ok:"},
        CasoRisposta{"content_length_more_bytes", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloXYZ"}, "ok:hello"},
        CasoRisposta{"content_length_plus", {"HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok"}, "ok:ok"},
        CasoRisposta{"truncated_body", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel"},
                     "network: truncated HTTP body: received 3 of 5 declared bytes"},
        CasoRisposta{"headers_then_body_later", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "he", "llo"}, "ok:hello"},
        CasoRisposta{"close_mid_header", {"HTTP/1.1 200 OK\r\nContent-Len"},
                     "network: connection closed before the HTTP headers were complete"},
        CasoRisposta{"close_before_anything", {}, "network: connection closed before the HTTP headers were complete"},
        CasoRisposta{"http_1_0", {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"}, "ok:x"},
        CasoRisposta{"status_plus", {"HTTP/1.1 +200 OK\r\nContent-Length: 1\r\n\r\nx"}, "ok:x"},
        CasoRisposta{"status_missing", {"HTTP/1.1 OK\r\nContent-Length: 1\r\n\r\nx"}, "malformed reply: unreadable HTTP status line"},
        CasoRisposta{"status_too_big", {"HTTP/1.1 65536 OK\r\nContent-Length: 1\r\n\r\nx"}, "malformed reply: unreadable HTTP status line"},
        CasoRisposta{"status_unicode_blanks", {"HTTP/1.1\xC2\xA0\xE3\x80\x80" "200\xC2\x85OK\r\nContent-Length: 1\r\n\r\nx"}, "ok:x"},
        CasoRisposta{"status_line_only_word", {"HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"}, "malformed reply: unreadable HTTP status line"},
        CasoRisposta{"chunked_with_extension", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\n\r\n"}, "ok:hello"},
        CasoRisposta{"chunked_many", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n A ; q\r\n0123456789XY1\r\nz\r\n0\r\n"}, "ok:abc0123456789z"},
        CasoRisposta{"chunked_upper_hex_plus", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+B\r\nhello world\r\n0\r\n"}, "ok:hello world"},
        CasoRisposta{"chunked_trailing_ignored", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nnot a trailer at all"}, "ok:hi"},
        CasoRisposta{"chunked_split", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5", "\r", "\nhe", "llo", "\r\n", "0\r", "\n"}, "ok:hello"},
        CasoRisposta{"chunked_gzip_chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n1\r\nx\r\n0\r\n"}, "ok:x"},
        CasoRisposta{"identity_with_length", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nab"}, "ok:ab"},
        CasoRisposta{"chunked_wins_over_length", {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n"}, "ok:ab"},
        CasoRisposta{"chunk_size_zz", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, "malformed reply: unreadable chunk size: \"zz\""},
        CasoRisposta{"chunk_size_quoted", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\"q\\\t\x01\xCC\x81\xC3\xA9\r\n"},
                     "malformed reply: unreadable chunk size: \"\\\"q\\\\\\t\\u{1}\\u{301}\xC3\xA9\""},
        CasoRisposta{"chunk_size_not_utf8", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\xFF\r\n"}, "malformed reply: unreadable chunk size: \"\xEF\xBF\xBD\""},
        CasoRisposta{"chunk_size_over_64_bits", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n"},
                     "malformed reply: unreadable chunk size: \"10000000000000000\""},
        CasoRisposta{"chunk_end_overflows", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nab"},
                     "malformed reply: HTTP body exceeds 64 KiB"},
        CasoRisposta{"chunk_too_big", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\nab"},
                     "malformed reply: HTTP body exceeds 64 KiB"},
        CasoRisposta{"close_mid_chunk_header", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5"},
                     "network: connection closed in the middle of a chunk header"},
        CasoRisposta{"close_mid_chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"}, "network: truncated HTTP chunk"},
        CasoRisposta{"close_before_chunk_crlf", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r"}, "network: truncated HTTP chunk"},
        CasoRisposta{"close_before_last_chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
                     "network: connection closed in the middle of a chunk header"},
        CasoRisposta{"length_abc", {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n"}, NO_LUNGHEZZA},
        CasoRisposta{"length_negative", {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"}, NO_LUNGHEZZA},
        CasoRisposta{"no_length", {"HTTP/1.1 200 OK\r\n\r\nhello"}, NO_LUNGHEZZA},
        CasoRisposta{"status_204_no_length", {"HTTP/1.1 204 No Content\r\n\r\n"}, NO_LUNGHEZZA},
        CasoRisposta{"length_over_bound", {"HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n"}, "malformed reply: HTTP body exceeds 64 KiB"},
        CasoRisposta{"length_over_64_bits", {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n"}, NO_LUNGHEZZA},
        CasoRisposta{"header_names_any_case", {"HTTP/1.1 200 OK\r\nX: y\r\nno colon here\r\n  content-LENGTH \t:  3  \r\nContent-Length: 1\r\n\r\nabc"}, "ok:abc"},
        CasoRisposta{"status_201", {"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nhi"}, "HTTP 201: hi"},
        CasoRisposta{"status_500", {"HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\noops"}, "HTTP 500: oops"},
        CasoRisposta{"status_401", {"HTTP/1.1 401 No\r\nContent-Length: 4\r\n\r\nnope"},
                     "HTTP 401: missing or wrong token. The node needs --mining-key and the worker the same value in --key"},
        CasoRisposta{"not_utf8_before_status", {"HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\n\xC3("}, "malformed reply: body is not UTF-8"},
        CasoRisposta{"not_utf8_200", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n\xED\xA0\x80"}, "malformed reply: body is not UTF-8"},
        CasoRisposta{"not_utf8_chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n\xE2\r\n1\r\n\x82\r\n1\r\n\xAC\r\n0\r\n"}, "ok:\xE2\x82\xAC"},
        CasoRisposta{"headers_not_utf8_still_read", {"HTTP/1.1 200 \xFF\xFE\r\nX-\xC3: \xF0\x9F\r\nContent-Length: 1\r\n\r\nx"}, "ok:x"}),
    [](const ::testing::TestParamInfo<CasoRisposta>& i) { return std::string(i.param.nome); });

// The same replies arrive one byte at a time or seven bytes at a time, with no pause, so a read
// can end at any byte position inside the header and chunk parsing.
TEST(Lettura, SplitIntoSingleBytes) {
    const std::string r = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";
    EXPECT_EQ(descrivi(un_giro_con(zelk_test::rispondi_a_pezzi(r, 1, 0ms))), "ok:Wikipedia");
    const std::string l = risposta_http(200, std::string(300, 'b'));
    EXPECT_EQ(descrivi(un_giro_con(zelk_test::rispondi_a_pezzi(l, 7, 0ms))), "ok:" + std::string(300, 'b'));
}

TEST(Lettura, BodyBoundCountsTheFraming) {
    const std::string testa_pezzi = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A plain body of exactly 65,536 bytes still passes, so for Content-Length bodies the bound is
    // inclusive.
    const std::string pieno(65536, 'a');
    EXPECT_EQ(descrivi(un_giro_con(pezzi({risposta_http(200, pieno)}))), "ok:" + pieno);
    // One chunk whose framing up to the last size line fills the bound exactly, then one more.
    const std::string fff5(0xFFF5, 'b');
    // "fff5\r\n" is 6 bytes and 0xFFF5 is 65,525 data bytes, followed by "\r\n" (2) and "0\r\n"
    // (3). That gives 6 + 65,525 + 2 + 3 = 65,536, exactly at the bound.
    EXPECT_EQ(descrivi(un_giro_con(pezzi({testa_pezzi + "fff5\r\n" + fff5 + "\r\n0\r\n\r\n"}))), "ok:" + fff5);
    const std::string fff6(0xFFF6, 'b');
    // One more data byte makes the same framing 65,537 bytes, one past the bound.
    EXPECT_EQ(descrivi(un_giro_con(pezzi({testa_pezzi + "fff6\r\n" + fff6 + "\r\n0\r\n\r\n"}))),
              "malformed reply: HTTP body exceeds 64 KiB");
    // Small chunks: the data would fit, the framing does not.
    std::string minuti = testa_pezzi;
    // Each "1\r\nx\r\n" is 6 bytes carrying 1 data byte. The 11,000 chunks hold only 11,000 bytes
    // of data but take 66,000 bytes of framing, which is past 65,536.
    for (int i = 0; i < 11000; ++i) minuti += "1\r\nx\r\n";
    EXPECT_EQ(descrivi(un_giro_con(pezzi({minuti + "0\r\n\r\n"}))), "malformed reply: HTTP body exceeds 64 KiB");
    // A size line that never ends fails at the bound, without waiting for the peer.
    Copione senza_fine = [testa_pezzi](Canale& c) {
        if (!c.leggi_richiesta()) return;
        // 70,000 spaces with no line end follow the chunked headers, and the server then waits for
        // the client to close. Neither end of stream nor a close can end this read, so only the
        // bound does.
        c.invia(testa_pezzi + std::string(70000, ' '));
        c.attendi_chiusura();
    };
    EXPECT_EQ(descrivi(un_giro_con(senza_fine)), "malformed reply: HTTP body exceeds 64 KiB");
}

TEST(Lettura, HeadersOver64KiBFail) {
    // A single 70,000-byte header line makes the header section alone exceed 64 KiB before any
    // body is sent.
    const std::string grande = "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\nContent-Length: 1\r\n\r\nx";
    EXPECT_EQ(descrivi(un_giro_con(pezzi({grande}))), "network: HTTP headers exceed 64 KiB");
    // Never ending headers fail the same way, without waiting for the peer.
    Copione senza_fine = [](Canale& c) {
        if (!c.leggi_richiesta()) return;
        c.invia("HTTP/1.1 200 OK\r\n");
        const std::string riga = "X: " + std::string(1000, 'a') + "\r\n";
        // 200 lines of 3 + 1,000 + 2 = 1,005 bytes send about 201,000 bytes of headers that never
        // end. The server then waits for the client to close, so the bound has to fire on its own.
        for (int i = 0; i < 200; ++i) c.invia(riga);
        c.attendi_chiusura();
    };
    EXPECT_EQ(descrivi(un_giro_con(senza_fine)), "network: HTTP headers exceed 64 KiB");
}

TEST(Lettura, HeadersEndingInsideTheLimitButReceivedPastItFail) {
    // The header section ends before byte 65,536, but the receive that completes it
    // brings the buffer past 65,536 bytes.
    std::string testa = "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\nX: ";
    // Pads the head to exactly 63,000 bytes. The blank line then ends at byte 63,004, inside the
    // limit, but the second piece brings the buffer to 63,000 + 4,004 = 67,004 bytes.
    testa += std::string(63000 - testa.size(), 'a');
    const std::string resto = "\r\n\r\n" + std::string(4000, 'b');
    EXPECT_EQ(descrivi(un_giro_con(pezzi({testa, resto}))), "network: HTTP headers exceed 64 KiB");
}

TEST(Lettura, HeadersJustInsideTheLimitPass) {
    std::string testa = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX: ";
    // Subtracts the 4 bytes of the closing "\r\n\r\n", so the whole head, terminator included, is
    // exactly 65,536 bytes. The body comes as a separate piece.
    testa += std::string(65536 - 4 - testa.size(), 'a') + "\r\n\r\n";
    ASSERT_EQ(testa.size(), 65536u);
    // The limit is inclusive: a head of exactly 65,536 bytes is accepted and the 2-byte body that
    // follows is read.
    EXPECT_EQ(descrivi(un_giro_con(pezzi({testa, "ok"}))), "ok:ok");
}

TEST(Lettura, SlowReplyTimesOut) {
    // A 150 ms read timeout keeps the three stalls short. Each expected message names the phase
    // that was waiting: the headers, a Content-Length body, or a chunked body.
    Regolazioni r;
    r.timeout = 150ms;
    EXPECT_EQ(descrivi(un_giro_con(zelk_test::taci(), r)),
              "network: reading HTTP headers: operation would block: timed out (OS error 11)");
    Copione a_meta = [](Canale& c) {
        if (!c.leggi_richiesta()) return;
        // Declares 9 bytes but sends 3, then keeps the connection open, so the read stops on the
        // timeout rather than on end of stream.
        c.invia("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc");
        c.attendi_chiusura();
    };
    EXPECT_EQ(descrivi(un_giro_con(a_meta, r)),
              "network: reading HTTP body: operation would block: timed out (OS error 11)");
    Copione pezzo_lento = [](Canale& c) {
        if (!c.leggi_richiesta()) return;
        // A chunk of size 9 gets only 3 bytes and the connection is again left open, so the
        // timeout hits inside the chunked reader.
        c.invia("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc");
        c.attendi_chiusura();
    };
    EXPECT_EQ(descrivi(un_giro_con(pezzo_lento, r)),
              "network: reading chunked body: operation would block: timed out (OS error 11)");
}

// The console shows transport failures through the message table: a pool that stays silent
// and a name that does not resolve must reach its time-out and name rows, also when the
// template request wraps them.
TEST(Lettura, SilentPoolAndUnknownNameReadAsTheMessageTableIntends) {
    using zelk::rilascio::umano;
    // umano maps raw error texts to console messages. Here it is fed the exact errors that chiama,
    // template_per and collega return.
    Regolazioni r;
    r.timeout = 150ms;
    {
        // With a silent server, both chiama and template_per must run into the 150 ms timeout. The
        // raw text is printed on failure to show what umano received.
        ServerHttp server({zelk_test::taci()});
        auto nodo = Nodo::nuovo(server.indirizzo(), "t", "/", r);
        const auto c = nodo->chiama("m", zelk::json::Valore());
        ASSERT_FALSE(c);
        EXPECT_EQ(umano(c.errore().testo()), "the pool did not answer in time") << c.errore().testo();
    }
    {
        ServerHttp server({zelk_test::taci()});
        auto nodo = Nodo::nuovo(server.indirizzo(), "t", "/", r);
        const auto m = nodo->template_per("a");
        ASSERT_FALSE(m);
        EXPECT_EQ(umano(m.errore().testo()), "the pool did not answer in time") << m.errore().testo();
    }
    // Names under .invalid are reserved and never resolve, so this part needs no server. Both a
    // direct connect and template_per must come out as the name row.
    auto nodo = Nodo::nuovo("name.invalid:80", "t", "/", r);
    const auto c = nodo->collega();
    ASSERT_FALSE(c);
    EXPECT_EQ(umano(c.errore().testo()), "cannot resolve the pool name") << c.errore().testo();
    const auto m = nodo->template_per("a");
    ASSERT_FALSE(m);
    EXPECT_EQ(umano(m.errore().testo()), "cannot resolve the pool name") << m.errore().testo();
}

TEST(Lettura, Http401KeepsTheFirst200CharactersOfTheBody) {
    std::string corpo;
    for (int i = 0; i < 150; ++i) corpo += "\xC3\xA9";  // 150 two-byte characters
    corpo += std::string(150, 'z');
    const auto r = un_giro_con(pezzi({risposta_http(401, corpo)}));
    ASSERT_FALSE(r);
    // come<Http>() yields the Http alternative of the error, or null for any other kind. This lets
    // the status and the stored body be checked as data rather than through the display text.
    const auto* h = r.errore().come<ErroreRpc::Http>();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->stato, 401);
    // The first 200 characters are the 150 two-byte ones (300 bytes) plus 50 'z', so the kept body
    // is 350 bytes. The cut is counted in characters, not bytes.
    EXPECT_EQ(h->corpo, corpo.substr(0, 300 + 50));
}

// Whether a kept-alive exchange gives its connection back: only when the reply ended exactly
// where its framing says and nothing else arrived, so the next exchange starts clean.
struct CasoRiuso {
    const char* nome;
    std::vector<std::string> parti;  // sent with a pause between them, then the server closes
    std::string atteso;
    bool torna;  // the connection went back to the idle list
};

class Riuso : public ::testing::TestWithParam<CasoRiuso> {};

// Each case uses the node's default settings. After the exchange, quante_inattive tells whether
// the connection was put back.
TEST_P(Riuso, SoloSeLaRispostaFinisceDoveDice) {
    const auto& caso = GetParam();
    ServerHttp server({pezzi(caso.parti)});
    auto nodo = Nodo::nuovo(server.indirizzo(), "t", "/");
    EXPECT_EQ(descrivi(nodo->un_giro(std::nullopt, "{}")), caso.atteso);
    // The idle count is 1 only when the single connection was returned. Extra bytes, a reply cut
    // short of its end, or an HTTP error all leave 0.
    EXPECT_EQ(nodo->quante_inattive(), caso.torna ? 1u : 0u);
}

// A chunked reply up to and including the first chunk, without the last-chunk line. The cases
// append the end, trailers or extra bytes.
const std::string A_PEZZI = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";

// Trailer fields are consumed even when they hold non-UTF-8 bytes, and an end that arrives in
// later pieces still counts. Every case that loses its connection except status_500 still delivers
// the body, so losing the connection does not fail the exchange, and a trailer past 64 KiB only
// costs the connection.
INSTANTIATE_TEST_SUITE_P(
    Casi, Riuso,
    ::testing::Values(
        CasoRiuso{"length_exact", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, "ok:ok", true},
        CasoRiuso{"length_more_bytes", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokXY"}, "ok:ok", false},
        CasoRiuso{"length_next_reply_glued", {risposta_http(200, "ok") + risposta_http(200, "no")}, "ok:ok", false},
        CasoRiuso{"chunked_complete", {A_PEZZI + "0\r\n\r\n"}, "ok:hello", true},
        CasoRiuso{"chunked_trailer_fields", {A_PEZZI + "0\r\nX-A: 1\r\nX-B: \xFF\r\n\r\n"}, "ok:hello", true},
        CasoRiuso{"chunked_end_late", {A_PEZZI + "0\r\n", "\r\n"}, "ok:hello", true},
        CasoRiuso{"chunked_end_split", {A_PEZZI + "0\r\n\r", "\n"}, "ok:hello", true},
        CasoRiuso{"chunked_trailer_late", {A_PEZZI + "0\r\nX-A: 1\r\n", "X-", "B: 2\r\n", "\r\n"}, "ok:hello", true},
        CasoRiuso{"chunked_closed_before_end", {A_PEZZI + "0\r\n"}, "ok:hello", false},
        CasoRiuso{"chunked_closed_in_trailer", {A_PEZZI + "0\r\nX-A: 1\r\n"}, "ok:hello", false},
        CasoRiuso{"chunked_more_bytes", {A_PEZZI + "0\r\n\r\nXY"}, "ok:hello", false},
        CasoRiuso{"chunked_more_bytes_late", {A_PEZZI + "0\r\n", "\r\nHTTP/1.1 200 OK\r\n"}, "ok:hello", false},
        CasoRiuso{"chunk_not_ended_by_crlf", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY0\r\n\r\n"}, "ok:hello", false},
        CasoRiuso{"trailer_over_64_kib", {A_PEZZI + "0\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"}, "ok:hello", false},
        CasoRiuso{"status_500", {risposta_http(500, "no")}, "HTTP 500: no", false}),
    [](const ::testing::TestParamInfo<CasoRiuso>& i) { return std::string(i.param.nome); });

TEST(Riuso, ATrailerThatNeverEndsCostsOnlyTheConnection) {
    Copione muto = [](Canale& c) {
        if (!c.leggi_richiesta()) return;
        // The trailer is started but never ended, and the server keeps the connection open.
        c.invia(A_PEZZI + "0\r\nX-A: 1\r\n");
        c.attendi_chiusura();
    };
    ServerHttp server({muto});
    auto nodo = Nodo::nuovo(server.indirizzo(), "t", "/");
    // The body is still returned although the trailer never finishes. The connection is not put
    // back on the idle list.
    EXPECT_EQ(descrivi(nodo->un_giro(std::nullopt, "{}")), "ok:hello");
    EXPECT_EQ(nodo->quante_inattive(), 0u);
    // The server seeing exactly one close confirms the client dropped this connection rather than
    // leaving it open.
    EXPECT_TRUE(server.attendi([&] { return server.chiuse() == 1; }));
}

TEST(Richiesta, ExactTextWithKeepAlive) {
    ServerHttp server({zelk_test::rispondi({risposta_http(200, "r")})});
    // An empty token still produces the Authorization line, which then ends in "Bearer " with
    // nothing after it.
    auto nodo = Nodo::nuovo(server.indirizzo(), "", "/zelk-rpc/");
    ASSERT_EQ(descrivi(nodo->un_giro(std::nullopt, "{\"a\":1}")), "ok:r");
    const auto richieste = server.richieste();
    ASSERT_EQ(richieste.size(), 1u);
    // Header order and spelling are checked byte for byte. Content-Length 7 is the byte count of
    // {"a":1}.
    EXPECT_EQ(richieste[0].testa + richieste[0].corpo,
              "POST /zelk-rpc/ HTTP/1.1\r\nHost: " + server.indirizzo() +
                  "\r\nAuthorization: Bearer \r\nContent-Type: application/json\r\n"
                  "Content-Length: 7\r\nConnection: keep-alive\r\n\r\n{\"a\":1}");
}

TEST(Inattive, At32IdleTheConnectionIsClosed) {
    ServerHttp server({}, zelk_test::rispondi({risposta_http(200, "ok")}));
    auto nodo = Nodo::nuovo(server.indirizzo(), "t", "/");
    // The idle count grows by one per exchange, so each un_giro here opens a new connection rather
    // than taking an idle one.
    for (std::size_t i = 1; i <= 31; ++i) {
        ASSERT_EQ(descrivi(nodo->un_giro(std::nullopt, "x")), "ok:ok");
        EXPECT_EQ(nodo->quante_inattive(), i);
    }
    ASSERT_EQ(descrivi(nodo->un_giro(std::nullopt, "x")), "ok:ok");
    EXPECT_EQ(nodo->quante_inattive(), 32u);  // 31 idle: it went back
    EXPECT_EQ(server.chiuse(), 0u);
    ASSERT_EQ(descrivi(nodo->un_giro(std::nullopt, "x")), "ok:ok");
    EXPECT_EQ(nodo->quante_inattive(), 32u);  // 32 idle: closed
    // The 33rd connection found 32 already idle and was closed, and the server sees that single
    // close.
    EXPECT_TRUE(server.attendi([&] { return server.chiuse() == 1; }));
    nodo.reset();  // releasing the client closes every idle connection
    // Destroying the node also closes the 32 idle connections, which makes 1 + 32 = 33 closes in
    // all.
    EXPECT_TRUE(server.attendi([&] { return server.chiuse() == 33; }));
}

TEST(Inattive, AFailedExchangeClosesItsConnection) {
    ServerHttp server({pezzi({risposta_http(500, "no")})});
    auto nodo = Nodo::nuovo(server.indirizzo(), "t", "/");
    // An HTTP 500 is a failed exchange, so its connection is closed rather than kept.
    EXPECT_EQ(descrivi(nodo->un_giro(std::nullopt, "x")), "HTTP 500: no");
    EXPECT_EQ(nodo->quante_inattive(), 0u);
}

using zelk_test::porta_libera;

TEST(Collega, NothingListening) {
    // porta_libera supplies a port with nothing listening, so the connect is refused. The error
    // counts the resolved addresses (one here) and lists the failure for each.
    const std::string e = "127.0.0.1:" + std::to_string(porta_libera());
    auto nodo = Nodo::nuovo(e, "", "/");
    const auto c = nodo->collega();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.errore().testo(), "network: cannot reach " + e + " on any of its 1 addresses (" + e +
                                      ": connection refused (OS error 111))");
}

TEST(Collega, ResolverPathAndPortForms) {
    ServerHttp server({zelk_test::rispondi({risposta_http(200, "ok")})});
    // Not numeric as a whole ('+' in the port), so it goes through the resolver.
    auto nodo = Nodo::nuovo("127.0.0.1:+" + std::to_string(server.porta()), "", "/");
    // The resolver accepts the '+' in the port that numerico rejects, so the call still reaches
    // the server.
    EXPECT_EQ(descrivi(nodo->un_giro(std::nullopt, "x")), "ok:ok");
}

struct CasoEndpoint {
    std::string endpoint;
    std::string atteso;
};

TEST(Collega, EndpointErrors) {
    // Missing, empty, non-numeric, out-of-range and negative ports are all reported as invalid
    // input, while the .invalid name fails in the DNS lookup itself. The embedded NUL needs the
    // length-taking string constructor, since a plain char* would stop after "a".
    const std::vector<CasoEndpoint> casi = {
        {"nohost", "network: cannot resolve nohost: invalid input"},
        {"localhost:x", "network: cannot resolve localhost:x: invalid input"},
        {"localhost:", "network: cannot resolve localhost:: invalid input"},
        {"localhost:65536", "network: cannot resolve localhost:65536: invalid input"},
        {"localhost:-1", "network: cannot resolve localhost:-1: invalid input"},
        {std::string("a\0b:80", 6), "network: cannot resolve " + std::string("a\0b:80", 6) + ": invalid input"},
        {"name.invalid:80", "network: cannot resolve name.invalid:80: I/O operation failed: DNS lookup failed"},
    };
    for (const auto& caso : casi) {
        auto nodo = Nodo::nuovo(caso.endpoint, "", "/");
        const auto c = nodo->collega();
        ASSERT_FALSE(c) << caso.endpoint;
        EXPECT_EQ(c.errore().testo(), caso.atteso) << caso.endpoint;
    }
}

TEST(Collega, ConnectWaitEndsWithTimedOut) {
    // A listener whose accept queue is full drops further connection attempts, so a
    // connect stays in progress until our (shortened) wait ends.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // a{} zeroes the port, so bind picks a free one and getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A backlog of 0 keeps the accept queue as small as the kernel allows. Nothing ever calls
    // accept, so the queue fills after a few connects.
    ASSERT_EQ(::listen(s, 0), 0);
    socklen_t l = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    const std::string e = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    Regolazioni r;
    // A 100 ms connect wait bounds each attempt that the full queue leaves pending.
    r.attesa_connessione = 100ms;
    auto nodo = Nodo::nuovo(e, "", "/", r);
    std::vector<zelk::http::Connessione> riempite;
    std::string ultimo;
    // Makes at most 8 attempts. Successful connections are kept in riempite so they stay open and
    // keep the queue full, and the loop stops at the first error.
    for (int i = 0; i < 8 && ultimo.empty(); ++i) {
        auto c = nodo->collega();
        if (c) {
            riempite.push_back(std::move(*c));
        } else {
            ultimo = c.errore().testo();
        }
    }
    ::close(s);
    // The last attempt must end with "timed out", not "connection refused", because the full queue
    // leaves the connect pending instead of rejecting it.
    EXPECT_EQ(ultimo, "network: cannot reach " + e + " on any of its 1 addresses (" + e + ": timed out)");
}

TEST(Indirizzi, Ipv4BeforeIpv6StableWithinFamily) {
    using zelk::http::detail::Indirizzo;
    using zelk::http::detail::numerico;
    // The list mixes the two families out of order, and the link-local address carries a scope id.
    std::vector<Indirizzo> v = {*numerico("[::1]:1"), *numerico("10.0.0.1:2"), *numerico("[fe80::2%3]:3"),
                                *numerico("10.0.0.2:4")};
    zelk::http::detail::prima_ipv4(v);
    std::vector<std::string> testi;
    for (const auto& a : v) testi.push_back(zelk::http::detail::mostra(a));
    EXPECT_EQ(testi, (std::vector<std::string>{"10.0.0.1:2", "10.0.0.2:4", "[::1]:1", "[fe80::2%3]:3"}));
}

TEST(Indirizzi, NumericForms) {
    using zelk::http::detail::numerico;
    // mostra gives a canonical form: hex digits are lowered and zero runs compressed, a scope id
    // of 0 is dropped, and an IPv4-mapped address keeps its dotted tail.
    const std::vector<std::pair<std::string, std::string>> buoni = {
        {"127.0.0.1:80", "127.0.0.1:80"},
        {"[::1]:8080", "[::1]:8080"},
        {"[2001:DB8:0:0:0:0:0:1]:1", "[2001:db8::1]:1"},
        {"[fe80::1%0]:5", "[fe80::1]:5"},
        {"[::ffff:1.2.3.4]:7", "[::ffff:1.2.3.4]:7"},
    };
    for (const auto& [e, m] : buoni) {
        const auto a = numerico(e);
        ASSERT_TRUE(a) << e;
        EXPECT_EQ(zelk::http::detail::mostra(*a), m);
    }
    // Rejected inputs: host names, signed or out-of-range ports, short IPv4, unbracketed IPv6, a
    // missing port or colon, and non-numeric scope ids.
    for (const char* e : {"localhost:80", "1.2.3.4:+80", "1.2.3.4:65536", "1.2.3:80", "::1:80",
                          "[::1]:", "[::1]80", "[::1%x]:1", "1.2.3.4:", "1.2.3.4"}) {
        EXPECT_FALSE(numerico(e)) << e;
    }
}

TEST(Intestazione, FirstMatchingLineTrimmed) {
    using zelk::http::intestazione;
    // Names match case-insensitively, and blanks around both the name and the value are trimmed.
    // Only the first ':' separates name from value, so "a: b" keeps its colon.
    const std::string testa =
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nno colon\r\n X-Uno :\t a: b \r\nx-uno: second\r\n"
        "Vuota:\r\n\r\n";
    // Of the two x-uno lines, the first one wins.
    EXPECT_EQ(intestazione(testa, "x-uno"), "a: b");
    EXPECT_EQ(intestazione(testa, "CONTENT-LENGTH"), "1");
    // A present header with no value gives an empty string, which is distinct from the nullopt
    // returned for a missing one.
    EXPECT_EQ(intestazione(testa, "vuota"), "");
    EXPECT_EQ(intestazione(testa, "missing"), std::nullopt);
    // The status line is never a header.
    EXPECT_EQ(intestazione("Host: a\r\n\r\n", "host"), std::nullopt);
}

// Runs `leggi` on a socket pair while another thread writes `dati` and closes its end.
template <class F>
auto attraverso_socket(const std::string& dati, F leggi) {
    // A connected AF_UNIX stream pair gives the reader a real socket without any server. The
    // reader wraps coppia[0] and is closed through chiudi.
    int coppia[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, coppia), 0);
    zelk::http::Connessione lettore(coppia[0]);
    // A 5 s read timeout bounds any read that would otherwise wait forever. The test expects a
    // false result from setting it.
    EXPECT_FALSE(lettore.timeout_lettura(5s));
    // The writer closes its end after sending, so the reader sees end of stream once the data runs
    // out. dati is captured by reference, which stays valid because the thread is joined before
    // the function returns.
    std::thread scrittore([fd = coppia[1], &dati] {
        zelk_test::invia_tutto(fd, dati);
        ::close(fd);
    });
    auto r = leggi(lettore);
    // Closing the reader before the join lets a writer still blocked on a full buffer get an error
    // rather than wait forever.
    lettore.chiudi();
    scrittore.join();
    return r;
}

// Every input the reader's fuzzer found worth keeping, replayed through a socket pair into
// both readers, which agree on each.
TEST(RegressioniFuzz, RispostaHttp) {
    // The directory of stored inputs must exist and hold at least one case, so a missing corpus
    // fails the test instead of passing empty.
    const auto dir = zelk_test::cartella_regressioni("http_risposta");
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    const auto casi = zelk_test::regressioni(dir);
    for (const auto& caso : casi) {
        // Each input is fed twice, once to leggi_risposta_http and once to
        // leggi_risposta_da_tenere, each on its own socket pair.
        const auto r = attraverso_socket(caso.dati, [](const auto& c) { return zelk::http::leggi_risposta_http(c); });
        const auto t = attraverso_socket(caso.dati, [](const auto& c) { return zelk::http::leggi_risposta_da_tenere(c); });
        // A failed read must carry a non-empty error text.
        EXPECT_FALSE(r ? false : r.errore().testo().empty()) << caso.percorso;
        // For every stored input, the two readers must give the same body on success and the same
        // error text on failure.
        EXPECT_EQ(r ? "ok:" + *r : r.errore().testo(), t ? "ok:" + t->corpo : t.errore().testo()) << caso.percorso;
    }
    EXPECT_GT(casi.size(), 0u);
}

}  // namespace
