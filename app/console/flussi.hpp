#pragma once
// The standard streams as the program relies on them: set up before anything runs, and
// checked when an offline mode has written its output.
namespace zelk_worker {

// SIGPIPE is ignored, so a reader that has gone makes a write fail like any other failed
// write instead of ending the process without a word. A standard descriptor that came
// closed is taken by /dev/null opened for reading: standard input then reads as empty,
// writes to the others still fail, and no socket opened later can land on one of them.
void prepara_flussi();

// The exit code of a mode after flushing standard output: `codice`, or, when its output
// could not all be written, the line "standard output could not be written" on standard
// error and `codice_errore` (`codice` when that is already a failure).
int dopo_la_scrittura(int codice, int codice_errore = 1);

}  // namespace zelk_worker
