// The port engine's translatable messages.
#pragma once

namespace pv::engine {

// Registers every message of the engine with the translation manager (once; the
// first lookup does it too), so that the host's language files name them all.
void RegisterEngineMessages();

}  // namespace pv::engine
