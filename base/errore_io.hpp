#pragma once
// Input/output and other operating-system errors as values, shown only through fixed English
// texts by kind (the operating system's own messages are never shown).
#include <optional>
#include <string>

namespace zelk {

enum class TipoIo {
    NonTrovato,
    PermessoNegato,
    ConnessioneRifiutata,
    ConnessioneAzzerata,
    ConnessioneInterrotta,
    NonConnesso,
    IndirizzoInUso,
    IndirizzoNonDisponibile,
    TuboRotto,
    GiaEsistente,
    Bloccherebbe,
    InputNonValido,
    DatiNonValidi,
    Scaduto,
    ScrittoZero,
    Interrotto,
    NonSupportato,
    FineInattesa,
    MemoriaEsaurita,
    NomeNonRisolto,  // the resolver found no address and gave no OS error
    Altro,
};

struct ErroreIo {
    TipoIo tipo = TipoIo::Altro;
    std::optional<int> os;  // the OS error number, when the error carries one

    // The kind an OS error number maps to, keeping the number.
    static ErroreIo da_os(int numero);
    // The current errno.
    static ErroreIo ultimo();
    static ErroreIo di_tipo(TipoIo tipo) { return ErroreIo{tipo, std::nullopt}; }
};

// The kind's text, with " (OS error N)" when the error carries a number.
std::string errore_io_inglese(const ErroreIo& errore);

}  // namespace zelk
