// The start of the engine state: the credential store as loaded, with GRVT and Bitget credentials
// from the environment moved into it. EngineState::create() (engine/engine_state.hpp) is built on it.
#pragma once

#include "credentials/credential_store.hpp"

namespace tolvek {

// Loads the credential store (an empty one when loading fails, with a warning). When it holds no
// "grvt" account and GRVT_API_KEY is not empty, adds "GRVT メイン" from the GRVT_* variables; the
// same for "bitget" from the BITGET_* variables; saves once after adding. Never fails; the
// variables are never removed, so a later start migrates again only if the account is gone.
CredentialStore load_credentials_with_migration();

}  // namespace tolvek
