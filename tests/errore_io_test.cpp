// Operating-system errors as the program shows them: a fixed English text per kind, with the
// error number, never the system's own message.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "errore_io.hpp"

namespace {

// Each kind has one fixed English text. Errors built from an OS number add "(OS error N)" with the
// raw number, and errors built from a kind alone carry no number. Numbers with no text of their
// own, such as EHOSTUNREACH, ENOSPC or EBUSY, fall back to the generic "I/O operation failed" but
// keep their number.
TEST(ErroreIo, EnglishTexts) {
    using zelk::ErroreIo;
    using zelk::TipoIo;
    // The numbers in the expected strings are the errno values the test is built against, with
    // ENOENT as 2 and ECONNREFUSED as 111, so the table holds only where those constants have
    // these values. Some texts are shared: EPERM and EACCES are both "permission denied", EINVAL
    // and InputNonValido are both "invalid input", and ETIMEDOUT and Scaduto are both "timed out".
    // EAGAIN alone gets the would-block text with ": timed out" after it.
    const std::vector<std::pair<ErroreIo, std::string>> casi = {
        {ErroreIo::da_os(ENOENT), "not found (OS error 2)"},
        {ErroreIo::da_os(EACCES), "permission denied (OS error 13)"},
        {ErroreIo::da_os(EPERM), "permission denied (OS error 1)"},
        {ErroreIo::da_os(ECONNREFUSED), "connection refused (OS error 111)"},
        {ErroreIo::da_os(ECONNRESET), "connection reset (OS error 104)"},
        {ErroreIo::da_os(ECONNABORTED), "connection aborted (OS error 103)"},
        {ErroreIo::da_os(ENOTCONN), "not connected (OS error 107)"},
        {ErroreIo::da_os(EADDRINUSE), "address already in use (OS error 98)"},
        {ErroreIo::da_os(EADDRNOTAVAIL), "address not available (OS error 99)"},
        {ErroreIo::da_os(EPIPE), "broken pipe (OS error 32)"},
        {ErroreIo::da_os(EEXIST), "already exists (OS error 17)"},
        {ErroreIo::da_os(EAGAIN), "operation would block: timed out (OS error 11)"},
        {ErroreIo::da_os(EINVAL), "invalid input (OS error 22)"},
        {ErroreIo::da_os(ETIMEDOUT), "timed out (OS error 110)"},
        {ErroreIo::da_os(EINTR), "operation interrupted (OS error 4)"},
        {ErroreIo::da_os(ENOSYS), "operation unsupported (OS error 38)"},
        {ErroreIo::da_os(ENOMEM), "out of memory (OS error 12)"},
        {ErroreIo::da_os(EHOSTUNREACH), "I/O operation failed (OS error 113)"},
        {ErroreIo::da_os(ENETUNREACH), "I/O operation failed (OS error 101)"},
        {ErroreIo::da_os(EINPROGRESS), "I/O operation failed (OS error 115)"},
        {ErroreIo::da_os(ENOSPC), "I/O operation failed (OS error 28)"},
        {ErroreIo::da_os(EBUSY), "I/O operation failed (OS error 16)"},
        {ErroreIo::di_tipo(TipoIo::InputNonValido), "invalid input"},
        {ErroreIo::di_tipo(TipoIo::DatiNonValidi), "invalid data"},
        {ErroreIo::di_tipo(TipoIo::Scaduto), "timed out"},
        {ErroreIo::di_tipo(TipoIo::ScrittoZero), "write returned zero bytes"},
        {ErroreIo::di_tipo(TipoIo::FineInattesa), "unexpected end of file"},
        {ErroreIo::di_tipo(TipoIo::NomeNonRisolto), "I/O operation failed: DNS lookup failed"},
        {ErroreIo::di_tipo(TipoIo::Altro), "I/O operation failed"},
    };
    // Comparing the whole string for each case catches a changed number as well as a changed text.
    for (const auto& [e, t] : casi) EXPECT_EQ(zelk::errore_io_inglese(e), t);
}

}  // namespace
