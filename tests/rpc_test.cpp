// The JSON-RPC client of one endpoint: envelopes and ids, lenient reply reading, idle
// connection reuse and the one retry, and the error texts and start-up verdicts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "filo.hpp"
#include "http/risposta.hpp"
#include "json.hpp"
#include "rpc/nodo.hpp"
#include "support/entro.hpp"
#include "support/server_http.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::json::Valore;
using zelk_test::Canale;
using zelk_test::Copione;
using zelk_test::risposta_http;
using zelk_test::rispondi;
using zelk_test::ServerHttp;
using zelk::rpc::ErroreRpc;
using zelk::rpc::Nodo;
using zelk::rpc::Regolazioni;
using zelk::Esito;

std::string descrivi(const Esito<Valore, ErroreRpc>& r) {
    if (!r) return r.errore().testo();
    std::string s = "ok:";
    zelk::json::scrivi_in(*r, s);
    return s;
}

// The "id" of a recorded request body.
double id_di(const zelk_test::Richiesta& r) {
    // Parses the recorded body and reports a parse failure as a test failure with the body
    // attached. A failed parse, a missing id or a non-numeric id all give -1, which no real id
    // matches because ids start at 1.
    const auto v = zelk::json::leggi(r.corpo);
    EXPECT_TRUE(v.ok()) << r.corpo;
    if (!v) return -1;
    const auto* id = v->campo("id");
    return id != nullptr && id->come_numero() != nullptr ? *id->come_numero() : -1;
}

// A monotonic clock that tests move by hand.
struct OrologioFinto {
    // The offset sits in a shared atomic, so the clock lambda handed to the client keeps seeing
    // each imposta made from the test thread without a data race.
    std::shared_ptr<std::atomic<std::int64_t>> scarto = std::make_shared<std::atomic<std::int64_t>>(0);
    // Captured once; every reading is base plus offset, so time moves only when the test calls
    // imposta.
    zelk::Orologio::time_point base = zelk::Orologio::now();

    Regolazioni regolazioni() const {
        Regolazioni r;
        // Captures the shared pointer and the base by value, so the clock stays valid even if this
        // OrologioFinto is destroyed before the client.
        r.orologio = [s = scarto, b = base] { return b + std::chrono::nanoseconds(s->load()); };
        return r;
    }
    // Sets an absolute offset from base, not a step: imposta(19500ms) then imposta(39500ms) means
    // 20 s passed between the two readings.
    void imposta(std::chrono::nanoseconds t) { scarto->store(t.count()); }
};

TEST(Chiama, EnvelopeAndIdsFromOne) {
    // One scripted connection holds both replies, and no other script is given, so both calls must
    // travel on that one connection.
    ServerHttp server({rispondi({risposta_http(200, R"({"result":1})"), risposta_http(200, R"({"result":2})")})});
    auto nodo = Nodo::nuovo(server.indirizzo(), "tok", "/");
    EXPECT_EQ(descrivi(nodo->chiama("lunveth_x", Valore(Valore::Lista{}))), "ok:1");
    Valore::Lista p;
    p.emplace_back("a\"b");
    p.emplace_back(2.5);
    EXPECT_EQ(descrivi(nodo->chiama("lunveth_y", Valore(std::move(p)))), "ok:2");
    const auto r = server.richieste();
    ASSERT_EQ(r.size(), 2u);
    // The expected bodies show the envelope's keys in alphabetical order with no blanks, the quote
    // inside a parameter escaped as \", and an empty list written as [].
    EXPECT_EQ(r[0].corpo, R"({"id":1,"jsonrpc":"2.0","method":"lunveth_x","params":[]})");
    EXPECT_EQ(r[1].corpo, R"({"id":2,"jsonrpc":"2.0","method":"lunveth_y","params":["a\"b",2.5]})");
    // Connections are numbered from 0 in the order the server accepted them, so 0 means the second
    // request went over the first connection.
    EXPECT_EQ(r[1].connessione, 0u);  // the kept-alive connection was reused
    EXPECT_NE(r[0].testa.find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos);
    // ultimo_id is the last id handed out: two calls, so 2.
    EXPECT_EQ(nodo->ultimo_id(), 2u);
}

// One reply body and the string descrivi must turn it into.
struct CasoRisposta {
    std::string corpo;
    std::string atteso;
};

TEST(Chiama, ReadsRepliesLeniently) {
    // A null error beside a result is success, and extra fields, a wrong version and a wrong id
    // are ignored. An error object wins over a result. A non-object error, or a code or message of
    // the wrong type, gives code 0 and "(no message)". Fractional codes truncate toward zero (2.5
    // gives 2, -2.7 gives -2), and huge ones clamp to the int64 limits. A null error without a
    // result, a non-object and an empty object lack a result, and parse errors keep the parser's
    // own text.
    const std::vector<CasoRisposta> casi = {
        {R"({"result":null})", "ok:null"},
        {R"({"error":null,"result":5})", "ok:5"},
        {R"({"result":{"a":[1,2]},"extra":1,"jsonrpc":"1.0","id":99})", R"(ok:{"a":[1,2]})"},
        {R"({"error":{"code":-32601,"message":"Method not found"}})", "node refused (-32601): Method not found"},
        {R"({"error":{"code":1,"message":"x"},"result":1})", "node refused (1): x"},
        {R"({"error":"boom"})", "node refused (0): (no message)"},
        {R"({"error":false})", "node refused (0): (no message)"},
        {R"({"error":[1]})", "node refused (0): (no message)"},
        {R"({"error":{}})", "node refused (0): (no message)"},
        {R"({"error":{"code":"5","message":5}})", "node refused (0): (no message)"},
        {R"({"error":{"code":2.5,"message":"m"}})", "node refused (2): m"},
        {R"({"error":{"code":-2.7,"message":"m"}})", "node refused (-2): m"},
        {R"({"error":{"code":1e30,"message":"m"}})", "node refused (9223372036854775807): m"},
        {R"({"error":{"code":-1e30,"message":"m"}})", "node refused (-9223372036854775808): m"},
        {R"({"error":{"code":1e400,"message":"m"}})", "node refused (9223372036854775807): m"},
        {R"({"error":{"code":7,"message":""}})", "node refused (7): "},
        {R"([1])", "malformed reply: no 'result' field"},
        {R"({})", "malformed reply: no 'result' field"},
        {R"({"error":null})", "malformed reply: no 'result' field"},
        {R"("result")", "malformed reply: no 'result' field"},
        {"", "malformed reply: unexpected end of input"},
        {"{\"result\":1} x", "malformed reply: unexpected trailing characters at position 13"},
    };
    // All replies are queued on one connection in case order, so the nth call reads the nth reply.
    std::vector<std::string> risposte;
    for (const auto& c : casi) risposte.push_back(risposta_http(200, c.corpo));
    ServerHttp server({rispondi(risposte)});
    auto nodo = Nodo::nuovo(server.indirizzo(), "", "/");
    for (const auto& c : casi) {
        EXPECT_EQ(descrivi(nodo->chiama("m", Valore(Valore::Lista{}))), c.atteso) << c.corpo;
    }
    // Even replies that carry an error or fail to parse leave the connection reusable when the
    // status is 200, so all the cases share one connection.
    EXPECT_EQ(server.connessioni(), 1u);  // a status-200 reply keeps the connection, whatever it says
}

TEST(Chiama, IdleUnder20SecondsIsReusedAt20IsClosed) {
    OrologioFinto orologio;
    ServerHttp server({}, zelk_test::rispondi_sempre([](const auto&) {
                          return risposta_http(200, R"({"result":0})");
                      }));
    // Passing the fake clock in Regolazioni makes idle ages depend only on imposta, never on real
    // time.
    auto nodo = Nodo::nuovo(server.indirizzo(), "", "/", orologio.regolazioni());
    ASSERT_EQ(descrivi(nodo->chiama("m", Valore())), "ok:0");  // put back at 0 s
    // Idle for 19.5 s, under the limit, so the connection is reused.
    orologio.imposta(19500ms);
    ASSERT_EQ(descrivi(nodo->chiama("m", Valore())), "ok:0");  // reused; put back at 19.5 s
    EXPECT_EQ(server.connessioni(), 1u);
    // 39.5 s minus 19.5 s is exactly 20 s, and the expected second connection shows that 20 s
    // already counts as too old.
    orologio.imposta(39500ms);  // idle for exactly 20 s
    ASSERT_EQ(descrivi(nodo->chiama("m", Valore())), "ok:0");
    EXPECT_EQ(server.connessioni(), 2u);
    // The client closes the stale connection itself; the server only notices asynchronously, hence
    // the wait instead of an immediate check.
    EXPECT_TRUE(server.attendi([&] { return server.chiuse() == 1; }));  // the old one was closed
    // The new connection goes back to the idle set after the call, so exactly one stays idle.
    EXPECT_EQ(nodo->quante_inattive(), 1u);
    const auto r = server.richieste();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].connessione, 1u);
}

TEST(Chiama, OlderIdleConnectionsAreClosedOnTheWayToANewOne) {
    OrologioFinto orologio;
    // The second argument serves every connection the server accepts, each answering one reply.
    ServerHttp server({}, rispondi({risposta_http(200, R"({"result":0})")}));
    auto nodo = Nodo::nuovo(server.indirizzo(), "", "/", orologio.regolazioni());
    // Three un_giro rounds succeed, and the next check shows each left one idle connection.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(nodo->un_giro(std::nullopt, "x"));
    EXPECT_EQ(nodo->quante_inattive(), 3u);
    // At 25 s all three idle connections are past the 20 s limit.
    orologio.imposta(25s);
    ASSERT_EQ(descrivi(nodo->chiama("m", Valore())), "ok:0");
    // The three stale connections are closed while the client looks for one to reuse; the call
    // then runs on a new connection, which is put back.
    EXPECT_EQ(nodo->quante_inattive(), 1u);  // three old ones closed, the new one put back
    EXPECT_TRUE(server.attendi([&] { return server.chiuse() == 3; }));
}

TEST(Chiama, Http500OnAReusedConnectionIsRetriedOnceWithTheSameId) {
    // The first connection answers the first call, then gives 500 to the second; a second script
    // answers on a fresh connection.
    ServerHttp server({rispondi({risposta_http(200, R"({"result":1})"), risposta_http(500, "busy")}),
                       rispondi({risposta_http(200, R"({"result":2})")})});
    auto nodo = Nodo::nuovo(server.indirizzo(), "", "/");
    ASSERT_EQ(descrivi(nodo->chiama("m", Valore())), "ok:1");
    // The 500 came on a reused connection, so one retry on a new connection gets this answer.
    EXPECT_EQ(descrivi(nodo->chiama("m", Valore())), "ok:2");
    const auto r = server.richieste();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(id_di(r[1]), 2);
    EXPECT_EQ(id_di(r[2]), 2);
    // The retry resends the identical body, id 2 included, instead of drawing a fresh id.
    EXPECT_EQ(r[1].corpo, r[2].corpo);
    EXPECT_EQ(r[1].connessione, 0u);
    EXPECT_EQ(r[2].connessione, 1u);
}

TEST(Chiama, FailureOnANewConnectionIsFinal) {
    // A second connection would answer correctly, so one request over one connection shows that a
    // 500 on a new connection is not retried.
    ServerHttp server({rispondi({risposta_http(500, "oops")})}, rispondi({risposta_http(200, "{\"result\":1}")}));
    auto nodo = Nodo::nuovo(server.indirizzo(), "", "/");
    EXPECT_EQ(descrivi(nodo->chiama("m", Valore())), "HTTP 500: oops");
    EXPECT_EQ(server.richieste().size(), 1u);
    EXPECT_EQ(server.connessioni(), 1u);
}

TEST(Chiama, KeptAliveConnectionThatFailsIsRetriedWithTheSameId) {
    // The peer reads the second request and closes without answering.
    Copione chiude = [](Canale& c) {
        // The script ends if the first request never arrives.
        if (!c.leggi_richiesta()) return;
        c.invia(risposta_http(200, R"({"result":1})"));
        // Reads the second request and returns without replying, which ends the connection
        // mid-call.
        c.leggi_richiesta();
    };
    ServerHttp server({chiude, rispondi({risposta_http(200, R"({"result":2})")})});
    auto nodo = Nodo::nuovo(server.indirizzo(), "", "/");
    ASSERT_EQ(descrivi(nodo->chiama("m", Valore())), "ok:1");
    // After the first call its connection sits idle, ready for reuse.
    EXPECT_EQ(nodo->quante_inattive(), 1u);
    EXPECT_EQ(descrivi(nodo->chiama("m", Valore())), "ok:2");
    const auto r = server.richieste();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(id_di(r[1]), 2);
    EXPECT_EQ(id_di(r[2]), 2);
    EXPECT_EQ(r[1].connessione, 0u);
    EXPECT_EQ(r[2].connessione, 1u);
    // The retry did not consume an id, so only 2 were drawn.
    EXPECT_EQ(nodo->ultimo_id(), 2u);
}

TEST(Chiama, IdleConnectionClosedByThePeerIsNotUsed) {
    // With false the server closes this connection after its single reply, as the wait on chiuse()
    // below requires.
    ServerHttp server({rispondi({risposta_http(200, R"({"result":1})")}, false),
                       rispondi({risposta_http(200, R"({"result":2})")})});
    auto nodo = Nodo::nuovo(server.indirizzo(), "", "/");
    ASSERT_EQ(descrivi(nodo->chiama("m", Valore())), "ok:1");
    ASSERT_TRUE(server.attendi([&] { return server.chiuse() == 1; }));
    // The client still holds the dead connection as idle until it tries to use it.
    EXPECT_EQ(nodo->quante_inattive(), 1u);
    EXPECT_EQ(descrivi(nodo->chiama("m", Valore())), "ok:2");
    const auto r = server.richieste();
    // The closed idle connection is detected before sending, so the request goes out once; no
    // retry is involved.
    ASSERT_EQ(r.size(), 2u);  // sent once, on a new connection
    EXPECT_EQ(id_di(r[1]), 2);
    EXPECT_EQ(r[1].connessione, 1u);
    EXPECT_EQ(nodo->ultimo_id(), 2u);
}

// Answers every request with its own id as the result, so a retry shows up as a request
// sent twice, never as a wrong answer.
Copione eco() {
    // The id is cast to long long so std::to_string prints "1" rather than the fixed-point text a
    // double would give.
    return zelk_test::rispondi_sempre([](const zelk_test::Richiesta& r) {
        return risposta_http(200, "{\"result\":" + std::to_string(static_cast<long long>(id_di(r))) + "}");
    });
}

// A chunked reply whose bytes up to and including the last size line take `fino_a_zero`
// bytes (padding the body), without the closing CR LF.
std::string a_pezzi_fino_a_zero(int risultato, std::size_t fino_a_zero) {
    const std::string testa = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Tries paddings from 0 upward until the whole reply is exactly fino_a_zero bytes. For result
    // 1 with no padding the reply is 75 bytes: 47 of head, "13\r\n" for the 19-byte body, the
    // body, CR LF and "0\r\n". So 200 bytes needs 125 padding characters. A total that falls where
    // the hex size gains a digit can be skipped, which ends in a failure.
    for (std::size_t riempi = 0; riempi < fino_a_zero; ++riempi) {
        const std::string corpo = "{\"result\":" + std::to_string(risultato) + ",\"x\":\"" +
                                  std::string(riempi, 'a') + "\"}";
        char dimensione[32];
        // Chunk sizes are written in hexadecimal, hence %zx.
        std::snprintf(dimensione, sizeof dimensione, "%zx\r\n", corpo.size());
        // Stops after the zero-size line's CR LF, leaving off the CR LF that closes the chunked
        // body, which callers append themselves.
        const std::string r = testa + dimensione + corpo + "\r\n0\r\n";
        if (r.size() == fino_a_zero) return r;
    }
    ADD_FAILURE() << "no padding gives " << fino_a_zero << " bytes";
    return {};
}

// Two calls that ought to share one connection: each id is sent once, both answers are right.
void due_chiamate_su_una(ServerHttp& server) {
    // A fresh client per server, so ids start at 1.
    auto nodo = Nodo::nuovo(server.indirizzo(), "", "/");
    EXPECT_EQ(descrivi(nodo->chiama("m", Valore())), "ok:1");
    EXPECT_EQ(descrivi(nodo->chiama("m", Valore())), "ok:2");
    const auto r = server.richieste();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(id_di(r[0]), 1);
    EXPECT_EQ(id_di(r[1]), 2);
    // Both requests on connection 0 show that the client kept the connection and read no leftover
    // bytes as the second answer.
    EXPECT_EQ(r[1].connessione, 0u);
}

TEST(Chiama, ChunkedReplyWhoseClosingCrLfComesLateLeavesNothingForTheNextCall) {
    Copione tardi = [](Canale& c) {
        // TCP_NODELAY on the server's socket stops the reply and its late CR LF from being merged
        // into one segment.
        const int uno = 1;
        ::setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
        for (int i = 1; i <= 2; ++i) {
            if (!c.leggi_richiesta()) return;
            c.invia(a_pezzi_fino_a_zero(i, 200));
            // The 30 ms pause lets the client read the reply without its final CR LF; it must
            // still consume those two bytes before reusing the connection.
            c.aspetta(30ms);
            c.invia("\r\n");
        }
        // Holds the connection open until the client closes it.
        c.attendi_chiusura();
    };
    // eco answers on any further connection, so a connection abandoned by the client would still
    // give right answers, but with r[1].connessione equal to 1.
    ServerHttp server({tardi}, eco());
    due_chiamate_su_una(server);
}

TEST(Chiama, ChunkedRepliesEndingAroundTheReadSizeLeaveNothingForTheNextCall) {
    // The client receives 4,096 bytes at a time: the last size line ends just before, at and
    // just after a receive's end, and the closing CR LF comes in the same send.
    for (const std::size_t fine : {4094u, 4095u, 4096u, 4097u, 4098u, 8191u, 8192u, 8193u}) {
        // Tags any failure with the reply length under test.
        SCOPED_TRACE(fine);
        ServerHttp server({[fine](Canale& c) {
                              for (int i = 1; i <= 2; ++i) {
                                  if (!c.leggi_richiesta()) return;
                                  // Here the closing CR LF travels in the same send as the rest of
                                  // the reply.
                                  c.invia(a_pezzi_fino_a_zero(i, fine) + "\r\n");
                              }
                              c.attendi_chiusura();
                          }},
                          eco());
        due_chiamate_su_una(server);
    }
}

TEST(Chiama, BytesBeyondTheDeclaredLengthNeverAnswerTheNextCall) {
    // In the same send as the reply: the connection is not kept.
    {
        // Two bytes beyond the declared length arrive with the reply, so the client drops the
        // connection and eco answers the second call on a new one.
        ServerHttp server({rispondi({risposta_http(200, R"({"result":1})") + "XY"})}, eco());
        auto nodo = Nodo::nuovo(server.indirizzo(), "", "/");
        EXPECT_EQ(descrivi(nodo->chiama("m", Valore())), "ok:1");
        EXPECT_EQ(descrivi(nodo->chiama("m", Valore())), "ok:2");
        const auto r = server.richieste();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[1].connessione, 1u);
    }
    // A whole forged reply after the real one, before the next call: never taken as its answer.
    auto inviata = std::make_shared<std::atomic<bool>>(false);
    Copione falsa = [inviata](Canale& c) {
        if (!c.leggi_richiesta()) return;
        c.invia(risposta_http(200, R"({"result":1})"));
        // The pause lets the first call finish before the forged reply lands on the connection now
        // sitting idle.
        c.aspetta(30ms);
        c.invia(risposta_http(200, R"({"result":99})"));
        inviata->store(true);
        c.attendi_chiusura();
    };
    ServerHttp server({falsa}, eco());
    auto nodo = Nodo::nuovo(server.indirizzo(), "", "/");
    EXPECT_EQ(descrivi(nodo->chiama("m", Valore())), "ok:1");
    // Waits until the script has sent the forged reply.
    ASSERT_TRUE(zelk_test::entro([&] { return inviata->load(); }));
    std::this_thread::sleep_for(20ms);  // loopback delivery
    // The answer is ok:2 from eco, not ok:99, so the unsolicited bytes made the client discard the
    // idle connection.
    EXPECT_EQ(descrivi(nodo->chiama("m", Valore())), "ok:2");
    const auto r = server.richieste();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(id_di(r[1]), 2);
    EXPECT_EQ(r[1].connessione, 1u);
}

TEST(Chiama, SecondAttemptsErrorStands) {
    Copione chiude = [](Canale& c) {
        if (!c.leggi_richiesta()) return;
        c.invia(risposta_http(200, R"({"result":1})"));
        c.leggi_richiesta();
    };
    // The first connection swallows the second call; the retry on the second connection gets 503.
    ServerHttp server({chiude, rispondi({risposta_http(503, "second")})});
    auto nodo = Nodo::nuovo(server.indirizzo(), "", "/");
    ASSERT_EQ(descrivi(nodo->chiama("m", Valore())), "ok:1");
    // The retry's error is the one reported, not the first attempt's.
    EXPECT_EQ(descrivi(nodo->chiama("m", Valore())), "HTTP 503: second");
    EXPECT_EQ(server.connessioni(), 2u);
    // Three requests over two connections: exactly one retry, and no third attempt.
    EXPECT_EQ(server.richieste().size(), 3u);
}

// `corpo` padded with blanks to exactly `n` bytes.
std::string riempito(std::string corpo, std::size_t n) {
    // Inserts blanks before the last character, the closing brace, so the JSON stays valid. A body
    // already n bytes or longer comes back unchanged, and corpo must not be empty.
    if (corpo.size() < n) corpo.insert(corpo.size() - 1, n - corpo.size(), ' ');
    return corpo;
}

// A share sender or the tip watcher reading the largest and deepest replies a pool may send,
// on a thread with the program's 2 MiB stack.
TEST(Chiama, LargestAndDeepestRepliesOnAProgramThread) {
    using zelk::json::PROFONDITA_MASSIMA;
    using zelk::http::LIMITE_CORPO;
    // The form that builds the most values per byte, filling the whole bound.
    std::string molti = "{\"result\":[";
    while (molti.size() + 8 < LIMITE_CORPO) molti += "[0],";
    // Turns the trailing comma into the closing bracket.
    molti.back() = ']';
    molti += "}";
    // Counting the outer object, profondo nests exactly PROFONDITA_MASSIMA levels and
    // troppo_profondo one level more.
    const std::string profondo = "{\"result\":" + std::string(PROFONDITA_MASSIMA - 1, '[') +
                                 std::string(PROFONDITA_MASSIMA - 1, ']') + "}";
    const std::string troppo_profondo = "{\"result\":" + std::string(PROFONDITA_MASSIMA, '[') +
                                        std::string(PROFONDITA_MASSIMA, ']') + "}";
    struct Caso {
        std::string risposta;
        std::string atteso;  // "ok", or the error's display text
    };
    // The first two cases sit exactly at LIMITE_CORPO and one byte over it.
    const std::vector<Caso> casi = {
        {risposta_http(200, riempito(molti, LIMITE_CORPO)), "ok"},
        {risposta_http(200, riempito(molti, LIMITE_CORPO + 1)), "malformed reply: HTTP body exceeds 64 KiB"},
        {risposta_http(200, profondo), "ok"},
        {risposta_http(200, troppo_profondo), "malformed reply: nesting deeper than 128 levels"},
        // A peer that would send 16 MiB is cut off at the bound.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(1 << 24, '0'),
         "malformed reply: HTTP body exceeds 64 KiB"},
    };
    std::vector<std::string> esiti;
    {
        zelk::Filo filo;
        // Every case runs inside the zelk::Filo thread, so parsing happens on that thread's stack
        // rather than the test thread's.
        ASSERT_TRUE(filo.avvia([&] {
            for (const auto& caso : casi) {
                ServerHttp server({rispondi({caso.risposta})});
                auto nodo = Nodo::nuovo(server.indirizzo(), "", "/");
                const auto r = nodo->chiama("m", Valore());
                // Records "ok" or the error text, so all cases are compared in one check once the
                // thread's scope ends.
                esiti.push_back(r ? "ok" : r.errore().testo());
            }
        }));
    }
    std::vector<std::string> attesi;
    for (const auto& caso : casi) attesi.push_back(caso.atteso);
    EXPECT_EQ(esiti, attesi);
}

TEST(Chiama, ManyThreadsGetDistinctIds) {
    // Each result is the request's own id, so a reply delivered to the wrong thread still looks
    // numeric; the id set below does the real check.
    ServerHttp server({}, zelk_test::rispondi_sempre([](const zelk_test::Richiesta& r) {
                          return risposta_http(200, "{\"result\":" + std::to_string(id_di(r)) + "}");
                      }));
    auto nodo = Nodo::nuovo(server.indirizzo(), "", "/");
    constexpr int FILI = 8, CHIAMATE = 25;
    std::vector<std::thread> fili;
    std::atomic<int> sbagliate{0};
    for (int f = 0; f < FILI; ++f) {
        fili.emplace_back([&] {
            for (int i = 0; i < CHIAMATE; ++i) {
                const auto r = nodo->chiama("m", Valore());
                if (!r || r->come_numero() == nullptr) ++sbagliate;
            }
        });
    }
    for (auto& f : fili) f.join();
    EXPECT_EQ(sbagliate.load(), 0);
    std::set<double> ids;
    for (const auto& r : server.richieste()) ids.insert(id_di(r));
    // 200 distinct values whose smallest is 1 and largest is 200 mean every id from 1 to 200 was
    // sent.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(FILI * CHIAMATE));
    EXPECT_EQ(*ids.begin(), 1);
    EXPECT_EQ(*ids.rbegin(), FILI * CHIAMATE);
    // Bounds how many connections stay idle after 8 threads have run concurrently.
    EXPECT_LE(nodo->quante_inattive(), 32u);
}

TEST(Chiama, NothingListeningIsANetworkError) {
    // The .invalid domain never resolves, so no connection can be made.
    auto nodo = Nodo::nuovo("name.invalid:1", "", "/");
    const auto r = nodo->chiama("m", Valore());
    ASSERT_FALSE(r);
    EXPECT_NE(r.errore().come<ErroreRpc::Rete>(), nullptr);
    // The failed call still drew id 1.
    EXPECT_EQ(nodo->ultimo_id(), 1u);
}

struct CasoTesto {
    ErroreRpc errore;
    std::string testo;
};

TEST(ErroreRpcTest, DisplayTexts) {
    using E = ErroreRpc;
    // A 401 replaces the body with a fixed hint; other statuses show the body verbatim, even when
    // empty. NonInviata and EsitoIgnoto prefix the wrapped error's text, and the prefixes stack
    // when nested.
    const std::vector<CasoTesto> casi = {
        {E::Rete{"x"}, "network: x"},
        {E::Http{401, "anything"},
         "HTTP 401: missing or wrong token. The node needs --mining-key and the worker the same value in --key"},
        {E::Http{500, "oops"}, "HTTP 500: oops"},
        {E::Http{0, ""}, "HTTP 0: "},
        {E::Risposta{"no 'result' field"}, "malformed reply: no 'result' field"},
        {E::Rifiuto{-32601, "Method not found"}, "node refused (-32601): Method not found"},
        {E::Rifiuto{std::numeric_limits<std::int64_t>::min(), "m"}, "node refused (-9223372036854775808): m"},
        {E::NonInviata(E::Rete{"x"}), "request was not sent: network: x"},
        {E::EsitoIgnoto(E::Http{401, "b"}),
         "request outcome is unknown: HTTP 401: missing or wrong token. The node needs --mining-key and the "
         "worker the same value in --key"},
        {E::EsitoIgnoto(E::NonInviata(E::Risposta{"r"})),
         "request outcome is unknown: request was not sent: malformed reply: r"},
    };
    for (const auto& c : casi) EXPECT_EQ(c.errore.testo(), c.testo);
}

// The transport's error becomes the client's error of the same kind: same text, and judged at
// start-up by what went wrong; only the client knows what a 401 from a node means.
TEST(ErroreRpcTest, TransportErrorsKeepTheirKind) {
    using zelk::http::ErroreHttp;
    const std::string testo_401 =
        "HTTP 401: missing or wrong token. The node needs --mining-key and the worker the same "
        "value in --key";
    struct Caso {
        ErroreHttp trasporto;
        std::string testo_http;
        std::string testo_rpc;
        bool transitorio;
    };
    const std::vector<Caso> casi = {
        {ErroreHttp::Rete{"x"}, "network: x", "network: x", true},
        {ErroreHttp::Stato{503, "busy"}, "HTTP 503: busy", "HTTP 503: busy", true},
        {ErroreHttp::Stato{401, "b"}, "HTTP 401: b", testo_401, false},
        {ErroreHttp::Risposta{"body is not UTF-8"}, "malformed reply: body is not UTF-8",
         "malformed reply: body is not UTF-8", false},
    };
    for (const auto& c : casi) {
        EXPECT_EQ(c.trasporto.testo(), c.testo_http);
        const ErroreRpc e(c.trasporto);
        EXPECT_EQ(e.testo(), c.testo_rpc);
        // A 503 is transient at start-up while a 401 or a malformed body is not.
        EXPECT_EQ(e.transitorio_all_avvio(), c.transitorio) << c.testo_rpc;
        // Rete, Http and Risposta come first, in the transport's order.
        EXPECT_EQ(e.variante().index(), c.trasporto.variante().index()) << c.testo_rpc;
    }
    // A status other than 401 becomes the Http variant with both status and body carried over.
    const ErroreRpc stato(ErroreHttp(ErroreHttp::Stato{418, "teapot"}));
    ASSERT_NE(stato.come<ErroreRpc::Http>(), nullptr);
    EXPECT_EQ(stato.come<ErroreRpc::Http>()->stato, 418);
    EXPECT_EQ(stato.come<ErroreRpc::Http>()->corpo, "teapot");
}

struct CasoTransitorio {
    ErroreRpc errore;
    bool transitorio;
};

TEST(ErroreRpcTest, TransientAtStartUp) {
    using E = ErroreRpc;
    std::vector<CasoTransitorio> casi = {
        {E::NonInviata(E::Rete{"x"}), true},
        {E::Rete{"x"}, true},
        {E::EsitoIgnoto(E::Http{401, ""}), false},
        {E::EsitoIgnoto(E::Http{503, ""}), true},
        {E::EsitoIgnoto(E::Risposta{"x"}), false},
        {E::NonInviata(E::EsitoIgnoto(E::NonInviata(E::Rete{"deep"}))), true},
        {E::Rifiuto{-1, "Template Expired Or Replaced"}, true},
        {E::Rifiuto{-1, "bad nonce"}, false},
        {E::Rifiuto{0, "template JUST expired"}, true},
        {E::Rifiuto{0, "node has no template yet"}, true},
        {E::Rifiuto{0, "No Template"}, true},
        {E::Rifiuto{0, "still proving block"}, true},
        {E::Rifiuto{0, "preparing external mining template"}, true},
        {E::Rifiuto{0, "NOT READY"}, true},
        {E::Rifiuto{0, "build already in progress"}, true},
        {E::Rifiuto{0, "Waiting for network synchronization"}, true},
        {E::Rifiuto{0, "template build failed"}, true},
        {E::Rifiuto{0, "notready"}, false},
        {E::Rifiuto{0, ""}, false},
        {E::Http{408, ""}, true},
        {E::Http{425, ""}, true},
        {E::Http{429, ""}, true},
        {E::Http{500, ""}, true},
        {E::Http{599, ""}, true},
        {E::Http{600, ""}, false},
        {E::Http{404, ""}, false},
        {E::Http{403, ""}, false},
        {E::Http{499, ""}, false},
        {E::Http{200, ""}, false},
        {E::Risposta{"x"}, false},
    };
    for (const auto& c : casi) EXPECT_EQ(c.errore.transitorio_all_avvio(), c.transitorio) << c.errore.testo();
}

}  // namespace
