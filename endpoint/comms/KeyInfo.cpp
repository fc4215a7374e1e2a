#include "KeyInfo.h"

#include <openssl/crypto.h>

KeyInfo::~KeyInfo() {
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
}
