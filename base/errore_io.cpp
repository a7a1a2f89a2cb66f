/*
 * Maps OS error numbers to TipoIo kinds, and each kind to a fixed English text. da_os and ultimo
 * keep the number beside its kind, and errore_io_inglese appends that number in parentheses. A
 * number with no case of its own becomes Altro and gets the generic text.
 */
#include "errore_io.hpp"

#include <cerrno>

namespace zelk {

namespace {

// Several numbers can share one kind: EACCES and EPERM both give PermessoNegato.
TipoIo tipo_di(int numero) {
    switch (numero) {
        case ENOENT: return TipoIo::NonTrovato;
        case EACCES:
        case EPERM: return TipoIo::PermessoNegato;
        case ECONNREFUSED: return TipoIo::ConnessioneRifiutata;
        case ECONNRESET: return TipoIo::ConnessioneAzzerata;
        case ECONNABORTED: return TipoIo::ConnessioneInterrotta;
        case ENOTCONN: return TipoIo::NonConnesso;
        case EADDRINUSE: return TipoIo::IndirizzoInUso;
        case EADDRNOTAVAIL: return TipoIo::IndirizzoNonDisponibile;
        case EPIPE: return TipoIo::TuboRotto;
        case EEXIST: return TipoIo::GiaEsistente;
        case EAGAIN: return TipoIo::Bloccherebbe;
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK: return TipoIo::Bloccherebbe;
#endif
        case EINVAL: return TipoIo::InputNonValido;
        case ETIMEDOUT: return TipoIo::Scaduto;
        case EINTR: return TipoIo::Interrotto;
        case ENOSYS: return TipoIo::NonSupportato;
        case ENOMEM: return TipoIo::MemoriaEsaurita;
        default: return TipoIo::Altro;
    }
}

// Kinds that no number maps to, such as DatiNonValidi, ScrittoZero, FineInattesa and
// NomeNonRisolto, still have texts for errors built with di_tipo.
const char* testo_di(TipoIo tipo) {
    switch (tipo) {
        case TipoIo::NonTrovato: return "not found";
        case TipoIo::PermessoNegato: return "permission denied";
        case TipoIo::ConnessioneRifiutata: return "connection refused";
        case TipoIo::ConnessioneAzzerata: return "connection reset";
        case TipoIo::ConnessioneInterrotta: return "connection aborted";
        case TipoIo::NonConnesso: return "not connected";
        case TipoIo::IndirizzoInUso: return "address already in use";
        case TipoIo::IndirizzoNonDisponibile: return "address not available";
        case TipoIo::TuboRotto: return "broken pipe";
        case TipoIo::GiaEsistente: return "already exists";
        // A send or receive on our blocking sockets says this only when its time-out ran out.
        case TipoIo::Bloccherebbe: return "operation would block: timed out";
        case TipoIo::InputNonValido: return "invalid input";
        case TipoIo::DatiNonValidi: return "invalid data";
        case TipoIo::Scaduto: return "timed out";
        case TipoIo::ScrittoZero: return "write returned zero bytes";
        case TipoIo::Interrotto: return "operation interrupted";
        case TipoIo::NonSupportato: return "operation unsupported";
        case TipoIo::FineInattesa: return "unexpected end of file";
        case TipoIo::MemoriaEsaurita: return "out of memory";
        case TipoIo::NomeNonRisolto: return "I/O operation failed: DNS lookup failed";
        // Altro leaves the switch for the generic text below, which also serves any value outside
        // the listed kinds.
        case TipoIo::Altro: break;
    }
    return "I/O operation failed";
}

}  // namespace

ErroreIo ErroreIo::da_os(int numero) { return ErroreIo{tipo_di(numero), numero}; }

// Reads errno when called, so it must be called right after the failing call, before anything else
// can change errno.
ErroreIo ErroreIo::ultimo() { return da_os(errno); }

std::string errore_io_inglese(const ErroreIo& errore) {
    std::string testo = testo_di(errore.tipo);
    // For example, ECONNREFUSED through da_os gives "connection refused (OS error N)". An error
    // from di_tipo has no number and gets the text alone.
    if (errore.os) {
        testo += " (OS error ";
        testo += std::to_string(*errore.os);
        testo += ')';
    }
    return testo;
}

}  // namespace zelk
