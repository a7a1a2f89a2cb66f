/*
 * Tests the pool chooser seleziona_pool, the host and port check valida_host_porta, the built-in
 * pool table and the error shortener umano. seleziona_pool takes one user string, trims Unicode
 * white space, and gives either a built-in pool matched by name regardless of ASCII case, a custom
 * endpoint split into host:port and path, or an error text; the tests fix that exact text and
 * which check fires first. umano turns raw pool or node errors into short phrases from
 * MESSAGGI_UMANI, strips error prefixes and numeric codes, and escapes control characters so the
 * result stays on one line.
 */
#include "rilascio/pool.hpp"
#include "rilascio/umano.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <set>
#include <string>
#include <vector>

namespace {

using zelk::rilascio::MESSAGGI_UMANI;
using zelk::rilascio::POOL_INCORPORATI;
using zelk::rilascio::PoolIncorporato;
using zelk::rilascio::seleziona_pool;
using zelk::rilascio::umano;
using zelk::rilascio::valida_host_porta;

// Every host of the built-in table must be a documentation-only name or address.
bool host_di_documentazione(std::string_view endpoint) {
    // The host is everything before the last colon, so a bracketed IPv6 literal keeps its inner
    // colons and then fails both tests below.
    const std::string host(endpoint.substr(0, endpoint.rfind(':')));
    in_addr a{};
    // An IPv4 literal must fall in 192.0.2.x; any other host must end in ".example".
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) return host.starts_with("192.0.2.");
    return host.ends_with(".example");
}

TEST(PoolIncorporati, TabellaFissa) {
    // Fixes the table's shape: two rows, their ports, paths, fee text, login flag and an https
    // page, with four alternatives on the first row's port and none on the second.
    ASSERT_EQ(POOL_INCORPORATI.size(), 2u);
    const PoolIncorporato& l = POOL_INCORPORATI[0];
    const PoolIncorporato& b = POOL_INCORPORATI[1];
    EXPECT_EQ(l.nome, "lunveth");
    EXPECT_EQ(b.nome, "brenvale");
    EXPECT_TRUE(l.indirizzo.ends_with(":3784"));
    EXPECT_TRUE(b.indirizzo.ends_with(":80"));
    ASSERT_EQ(l.alternativi.size(), 4u);
    for (const std::string_view a : l.alternativi) EXPECT_TRUE(a.ends_with(":3784")) << a;
    EXPECT_TRUE(b.alternativi.empty());
    EXPECT_EQ(l.percorso, "/");
    EXPECT_EQ(b.percorso, "/zelk-rpc/");
    EXPECT_EQ(l.commissione, "3%");
    EXPECT_EQ(b.commissione, "3%");
    EXPECT_FALSE(l.usa_login);
    EXPECT_TRUE(b.usa_login);
    EXPECT_TRUE(l.pagina.starts_with("https://"));
    EXPECT_TRUE(b.pagina.starts_with("https://"));

    // Alternatives: two more host names, the bare domain they share, an IPv4 literal.
    const std::string_view primario = l.indirizzo.substr(0, l.indirizzo.find(':'));
    // Alternative 2 is the bare domain; the primary and alternatives 0 and 1 must end in "." plus
    // that domain, and alternative 3 must parse as IPv4.
    const std::string_view dominio = l.alternativi[2].substr(0, l.alternativi[2].find(':'));
    const std::string suffisso = std::string(".").append(dominio);
    EXPECT_TRUE(primario.ends_with(suffisso));
    for (int i = 0; i < 2; ++i) {
        const std::string_view h = l.alternativi[i].substr(0, l.alternativi[i].find(':'));
        EXPECT_TRUE(h.ends_with(suffisso)) << h;
        EXPECT_NE(h, primario);
    }
    in_addr a{};
    const std::string ip(l.alternativi[3].substr(0, l.alternativi[3].find(':')));
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;

    for (const PoolIncorporato& p : POOL_INCORPORATI) {
        EXPECT_TRUE(host_di_documentazione(p.indirizzo)) << p.indirizzo;
        for (const std::string_view e : p.alternativi) EXPECT_TRUE(host_di_documentazione(e)) << e;
        // Every built-in endpoint passes the checks a custom one would.
        const auto s = seleziona_pool(std::string(p.indirizzo) + std::string(p.percorso));
        ASSERT_TRUE(s.ok()) << p.indirizzo << ": " << s.errore();
        EXPECT_EQ(s->personalizzato()->percorso, p.percorso);
        for (const std::string_view e : p.alternativi) EXPECT_TRUE(seleziona_pool(e).ok()) << e;
    }
}

struct CasoIncorporato {
    std::string valore;
    std::size_t indice;
};

TEST(SelezionaPool, NomiIncorporati) {
    // Names are matched after trimming, including no-break and ideographic spaces, and regardless
    // of ASCII case; the result points at the table row itself.
    const std::vector<CasoIncorporato> casi = {
        {"lunveth", 0},
        {" LunVeth ", 0},
        {"\t\n lunveth\xC2\xA0\xE3\x80\x80", 0},  // Unicode white space around
        {"BRENVALE", 1},
        {"brenVale", 1},
    };
    for (const CasoIncorporato& c : casi) {
        const auto s = seleziona_pool(c.valore);
        ASSERT_TRUE(s.ok()) << c.valore << ": " << s.errore();
        ASSERT_NE(s->incorporato(), nullptr) << c.valore;
        EXPECT_EQ(s->incorporato()->pool, &POOL_INCORPORATI[c.indice]) << c.valore;
    }
}

struct CasoPersonalizzato {
    std::string valore;
    std::string endpoint;
    std::string percorso;
};

TEST(SelezionaPool, EndpointPersonalizzati) {
    // An http scheme in any case, or a bare "://", is dropped; the path defaults to "/" and is
    // otherwise kept byte for byte, including doubled slashes, '@' and UTF-8; the port text is
    // kept as written, so "0080" and "+80" stay; a built-in name with a port is a custom host.
    const std::vector<CasoPersonalizzato> casi = {
        {"host:80", "host:80", "/"},
        {"  host:80  ", "host:80", "/"},
        {"HTTP://host:80", "host:80", "/"},
        {"http://Host.Example:8080", "Host.Example:8080", "/"},
        {"://host:80", "host:80", "/"},
        {"host:80/rpc/main", "host:80", "/rpc/main"},
        {"host:80/", "host:80", "/"},
        {"http://host:80//x", "host:80", "//x"},
        {"host:80/a@b", "host:80", "/a@b"},
        {"host:80/caff\xC3\xA8/\xE2\x80\xA8x", "host:80", "/caff\xC3\xA8/\xE2\x80\xA8x"},
        {"host:80/x\r\n", "host:80", "/x"},  // trimmed with the value
        {"[::1]:8080", "[::1]:8080", "/"},
        {"http://[2001:DB8::1]:3784/rpc", "[2001:DB8::1]:3784", "/rpc"},
        {"[::ffff:192.0.2.1]:1", "[::ffff:192.0.2.1]:1", "/"},
        {"host:0080", "host:0080", "/"},
        {"host:+80", "host:+80", "/"},
        {"host:65535", "host:65535", "/"},
        {"192.0.2.1:3784", "192.0.2.1:3784", "/"},
        {"localhost:1", "localhost:1", "/"},
        {"1.2.3:80", "1.2.3:80", "/"},  // not an address, but a valid host name
        {"a-b.c-d:80", "a-b.c-d:80", "/"},
        {"lunveth:80", "lunveth:80", "/"},
        {std::string(63, 'a') + ".example:80", std::string(63, 'a') + ".example:80", "/"},
    };
    for (const CasoPersonalizzato& c : casi) {
        const auto s = seleziona_pool(c.valore);
        ASSERT_TRUE(s.ok()) << c.valore << ": " << s.errore();
        const auto* p = s->personalizzato();
        ASSERT_NE(p, nullptr) << c.valore;
        EXPECT_EQ(p->endpoint, c.endpoint) << c.valore;
        EXPECT_EQ(p->percorso, c.percorso) << c.valore;
    }
}

struct CasoRifiuto {
    std::string valore;
    std::string errore;
};

// host_lungo(254) is five 50-letter labels with four dots, exactly 254 bytes; when a cut lands on
// a dot, as host_lungo(51) would, the last byte becomes 'a' so the name never ends in a dot.
std::string host_lungo(std::size_t byte) {
    // Labels of 50 letters joined by dots, cut to exactly `byte` bytes.
    std::string h;
    while (h.size() < byte) {
        if (!h.empty()) h.push_back('.');
        h += std::string(50, 'a');
    }
    h.resize(byte);
    if (h.back() == '.') h.back() = 'a';
    return h;
}

// The first failing check decides the text: scheme before host, and the endpoint before the path,
// so a zero port wins over CR LF in the path. Paths refuse C0 controls, DEL and the UTF-8 encoded
// C1 range, spaces, and invalid UTF-8 such as overlong forms and surrogates; IPv6 must be
// bracketed, without a zone and without an IPv4 form inside.
TEST(SelezionaPool, Rifiuti) {
    const std::string porta = "pool port must be a number from 1 to 65535";
    const std::string nome = "invalid pool host name";
    const std::vector<CasoRifiuto> casi = {
        {"", "pool value is empty"},
        {"   \t", "pool value is empty"},
        {"\xE2\x80\x83", "pool value is empty"},
        {"lunveth/", "pool endpoint is missing the port; use host:port"},
        {"https://host:443", "unsupported pool URL scheme 'https'; use http://host:port"},
        {"Ftp://host:21", "unsupported pool URL scheme 'Ftp'; use http://host:port"},
        {"http://", "pool URL has no host"},
        {"://", "pool URL has no host"},
        {"http:///x", "pool endpoint must be host:port without spaces"},
        {"/x", "pool endpoint must be host:port without spaces"},
        {"host :80", "pool endpoint must be host:port without spaces"},
        {"host:\xC2\xA0" "80", "pool endpoint must be host:port without spaces"},
        {"host:80?a=1", "pool URL must not contain a query string or fragment"},
        {"http://host:80/#x", "pool URL must not contain a query string or fragment"},
        {"host:80/a?b", "pool URL must not contain a query string or fragment"},
        {"user@host:80", "pool URL must not contain credentials"},
        {"http://user:pw@host:80/", "pool URL must not contain credentials"},
        {"[::1]", "pool endpoint is missing the port"},
        {"[::1]8080", "pool endpoint is missing the port"},
        {"[::1]:80:90", "invalid bracketed IPv6 pool address"},
        {"[1.2.3.4]:80", "invalid bracketed IPv6 pool address"},
        {"[fe80::1%1]:80", "invalid bracketed IPv6 pool address"},
        {"[]:80", "invalid bracketed IPv6 pool address"},
        {"[::1:80", "IPv6 pool address is missing ']'"},
        {"[::1]:", porta},
        {"[::1]:0", porta},
        {"::1:8080", "IPv6 pool addresses must use [address]:port"},
        {":8080", "pool endpoint has an empty host"},
        {"host", "pool endpoint is missing the port; use host:port"},
        {"host_name:80", nome},
        {"-host:80", nome},
        {"host-:80", nome},
        {"host.:80", nome},
        {".host:80", nome},
        {"a..b:80", nome},
        {"h\xC3\xA9te:80", nome},
        {std::string(64, 'a') + ".example:80", nome},
        {host_lungo(254) + ":80", nome},
        {"a[b]:80", nome},
        {"host:0", porta},
        {"host:65536", porta},
        {"host:99999999999999999999999", porta},
        {"host:", porta},
        {"host:-1", porta},
        {"host:++80", porta},
        {"host:8x", porta},
        {"host: 80", "pool endpoint must be host:port without spaces"},
        // Nothing in the path may end the request line or add a header.
        {"host:80/rpc\r\nX-Injected: 1", "pool path must not contain control characters"},
        {"http://host:80/a\nb", "pool path must not contain control characters"},
        {"host:80/a\rb", "pool path must not contain control characters"},
        {"host:80/a\tb", "pool path must not contain control characters"},
        {std::string("host:80/a\0b", 11), "pool path must not contain control characters"},
        {"host:80/a\x1B" "b", "pool path must not contain control characters"},
        {"host:80/a\x7F", "pool path must not contain control characters"},
        {"host:80/a\xC2\x85" "b", "pool path must not contain control characters"},
        {"host:80/a\xC2\x9F", "pool path must not contain control characters"},
        // Nor may it split the request line or carry bytes that are not text.
        {"host:80/a b", "pool path must not contain spaces"},
        {"http://host:80/rpc HTTP/1.1", "pool path must not contain spaces"},
        {"host:80/a\x9B" "31m", "pool path must be UTF-8 text"},
        {"host:80/caff\xE8", "pool path must be UTF-8 text"},
        {"host:80/\xC0\xAF", "pool path must be UTF-8 text"},  // an overlong "/"
        {"host:80/\xED\xA0\x80", "pool path must be UTF-8 text"},  // a surrogate
        // The endpoint's own checks still come first.
        {"host:0/a\r\nb", porta},
    };
    for (const CasoRifiuto& c : casi) {
        const auto s = seleziona_pool(c.valore);
        ASSERT_FALSE(s.ok()) << c.valore;
        EXPECT_EQ(s.errore(), c.errore) << c.valore;
    }
    // 253 bytes is still a host name.
    EXPECT_TRUE(seleziona_pool(host_lungo(253) + ":80").ok());
}

TEST(ValidaHostPorta, LetteraliIpSaltanoLeRegoleDeiNomi) {
    // nullopt means accepted; address literals skip the host-name rules, names are still refused
    // with a space or an embedded NUL, and port 0 is refused.
    EXPECT_EQ(valida_host_porta("::1", "80"), std::nullopt);
    EXPECT_EQ(valida_host_porta("192.0.2.1", "80"), std::nullopt);
    EXPECT_EQ(valida_host_porta("example", "1"), std::nullopt);
    EXPECT_EQ(valida_host_porta("ex ample", "1"), "invalid pool host name");
    EXPECT_EQ(valida_host_porta("example", "0"), "pool port must be a number from 1 to 65535");
    EXPECT_EQ(valida_host_porta(std::string_view("a\0b", 3), "1"), "invalid pool host name");
}

struct CasoUmano {
    std::string ingresso;
    std::string atteso;
};

TEST(Umano, MessaggiBrevi) {
    const std::string chiave401 =
        "HTTP 401: missing or wrong token. The node needs --mining-key and the worker the same value in --key";
    // A known phrase wins wherever it appears in the text, even through the Kelvin sign; otherwise
    // at most six leading "error:" prefixes are removed, as the seven- and six-prefix cases show,
    // along with "(-N)" codes of up to eight digits and the colons and spaces around them; text
    // left empty gives the default message.
    const std::vector<CasoUmano> casi = {
        {"node refused (-5): template expired or replaced", "job expired - a new one is on the way"},
        {"node refused (-1): Error: nonce already submitted", "duplicate share (already sent)"},
        {chiave401, "the pool refused the key"},
        {"request outcome is unknown: " + chiave401, "the pool refused the key"},
        {"template expired (-7)", "template expired"},
        {"", "the pool did not explain why"},
        {"  \t ", "the pool did not explain why"},
        {"error:", "the pool did not explain why"},
        {"Error 42", "Error 42"},
        {"error:: x", "x"},
        {"error: error: error: error: error: error: error: x", "error: x"},
        {"error: error: error: error: error: error: x", "x"},
        {"abc (-12) def", "abcdef"},
        {"abc (-12345678) def", "abcdef"},
        {"abc (-123456789) def", "abc (-123456789) def"},
        {") abc (-1) def", ") abc (-1) def"},
        {"abc (-1):: def", "abcdef"},
        {"node refused (-32601): Method not found", "Method not found"},
        {"rpc error: pool refused: boom", "boom"},
        {"Errore RPC: qualcosa", "qualcosa"},
        {"POOL REFUSED: nope", "nope"},
        {"the job timed out; connection refused", "the pool did not answer in time"},
        {"connection refused", "nothing is listening at that address"},
        {"share 1401999 rejected", "the pool refused the key"},
        {"DNS FAILURE", "cannot resolve the pool name"},
        {"Unauthorized", "the pool refused the key"},
        {"UNKNOWN MINER", "the pool does not accept this address as a key"},
        {"UN\xE2\x84\xAAnown miner", "the pool does not accept this address as a key"},  // Kelvin sign
        {"Waiting for network synchronization", "pool is proving the next job"},
        {"node HAS NO TEMPLATE YET", "pool has no job yet - it is building one"},
        {"il nodo non da' template", "pool has no job yet - it is building one"},
        {"block does not beat the share target", "share below the pool target"},
        {"restart already in progress", "pool is restarting its work"},
        {"  : : Weird Text  ", ": Weird Text"},  // one cleaning: only the first colons go
        {" :: Weird Text", "Weird Text"},
        {"\xC2\xA0Qualcosa di strano\xE2\x80\x83", "Qualcosa di strano"},
        {"node refused: (-3) : x", "x"},
        {"nessuna spiegazione", "nessuna spiegazione"},
    };
    for (const CasoUmano& c : casi) {
        EXPECT_EQ(umano(c.ingresso), c.atteso) << "input: " << c.ingresso;
    }
}

TEST(Umano, TestiOstiliRestanoSuUnaRigaSenzaControlli) {
    const std::vector<CasoUmano> casi = {
        {"node refused (-1): \x1B[2J\x1B]0;owned\x07" "boom", "\\u{1b}[2J\\u{1b}]0;owned\\u{7}boom"},
        {"error: bad\r\n  [12:00:00] share accepted", "bad\\r\\n  [12:00:00] share accepted"},
        {"x\x7F\xC2\x9B" "2J\x9B" "2J\xFF", "x\\u{7f}\\u{9b}2J\xEF\xBF\xBD" "2J\xEF\xBF\xBD"},
        // White space and controls at the ends go with the trimming, as before.
        {"\r\n\t boom \r\n", "boom"},
        // A known phrase still wins over whatever surrounds it.
        {"\x1B[2Jnonce already submitted\x07", "duplicate share (already sent)"},
    };
    for (const CasoUmano& c : casi) {
        EXPECT_EQ(umano(c.ingresso), c.atteso) << "input: " << c.ingresso;
    }
}

TEST(Umano, TabellaInOrdineEMaiVuoto) {
    // Thirteen rows with unique, non-empty keys; each key maps to its own row's message or an
    // earlier row's, so rows are tried in table order and the first key found wins.
    ASSERT_EQ(MESSAGGI_UMANI.size(), 13u);
    std::set<std::string_view> chiavi;
    for (const auto& m : MESSAGGI_UMANI) {
        EXPECT_FALSE(m.messaggio.empty());
        EXPECT_TRUE(chiavi.insert(m.chiave).second) << m.chiave;
        // Each key alone maps to its own row's message (or an earlier row's, when an
        // earlier key is inside it).
        const std::string u = umano(std::string(m.chiave));
        bool trovato = false;
        for (const auto& prima : MESSAGGI_UMANI) {
            if (u == prima.messaggio) trovato = true;
            if (&prima == &m) break;
        }
        EXPECT_TRUE(trovato) << m.chiave;
    }
}

}  // namespace
