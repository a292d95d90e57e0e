// Data that the client suites' flows share: the build's default user PIN
// and a self-signed certificate made by the openssl command line.
#ifndef SKF_FLOW_DATA_H
#define SKF_FLOW_DATA_H

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "KvOpensslFiles.h"

namespace skftest {

// The build's default user PIN, from the owner-only settings file the
// configuration table is made from; empty when it is not there.
inline std::string DefaultUserPin(const char* settingsFile) {
  std::ifstream in(settingsFile);
  const std::string key = "KV_DEFAULT_USER_PIN=";
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
  return {};
}

// A self-signed certificate (DER) of a new P-256 key with the subject given.
inline std::vector<uint8_t> Certificate(const std::string& subject) {
  kvtest::OpensslDir dir;
  EXPECT_TRUE(dir.ok());
  int status = -1;
  dir.Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", "@k.pem", "-subj", subject, "-days", "2", "-outform", "DER", "-out",
           "@c.der"},
          &status);
  EXPECT_EQ(status, 0);
  const std::vector<u8> der = dir.Read("c.der");
  return std::vector<uint8_t>(der.begin(), der.end());
}

}  // namespace skftest

#endif
