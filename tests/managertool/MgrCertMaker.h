// Certificates for the manager tool's suites, made by the openssl command line
// under a CA of the test's own (openssl req and openssl ca), and what
// openssl x509 prints about them: the subject and issuer in certificate order
// and the validity dates.
#ifndef MGR_CERT_MAKER_H
#define MGR_CERT_MAKER_H

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "KvTestSupport.h"

namespace mgrtest {

struct MadeCert {
  std::vector<unsigned char> der;
  std::string subject;    // openssl's subject line, RDNs joined by ','
  std::string issuer;     // openssl's issuer line, the same way
  std::string notBefore;  // YYYYMMDDhhmmss in local time
  std::string notAfter;
};

class CertMaker {
 public:
  // The CA's subject in openssl's -subj form.
  explicit CertMaker(const std::string& caSubject = "/CN=Manager Test CA") {
    Run({"genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
         dir_.Path("ca.key")});
    Run({"req", "-x509", "-new", "-key", dir_.Path("ca.key"), "-out", dir_.Path("ca.pem"), "-subj",
         caSubject, "-days", "30"});
    dir_.Write("index.txt", std::string());
    dir_.Write("serial", std::string("1000\n"));
    dir_.Write("ca.cnf",
               "[ca]\ndefault_ca = test_ca\n[test_ca]\ndatabase = " + dir_.Path("index.txt") +
                   "\nnew_certs_dir = " + dir_.path() + "\nserial = " + dir_.Path("serial") +
                   "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                   "[any]\ncountryName = optional\nstateOrProvinceName = optional\n"
                   "localityName = optional\norganizationName = optional\n"
                   "organizationalUnitName = optional\ncommonName = optional\n");
  }

  bool ok() const { return ok_; }

  // A certificate of a new key ("RSA" or "SM2") for the subject (openssl's
  // -subj form), valid from ten days ago until endOffsetSeconds from now.
  MadeCert Make(const std::string& family, const std::string& subject, long endOffsetSeconds) {
    const std::string n = std::to_string(++count_);
    const std::string key = dir_.Path("k" + n + ".pem");
    const std::string csr = dir_.Path("r" + n + ".pem");
    const std::string pem = dir_.Path("c" + n + ".pem");
    const std::string der = dir_.Path("c" + n + ".der");
    if (family == "SM2")
      Run({"genpkey", "-quiet", "-algorithm", "SM2", "-out", key});
    else
      Run({"genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key});
    Run({"req", "-new", "-utf8", "-key", key, family == "SM2" ? "-sm3" : "-sha256", "-subj",
         subject, "-out", csr});
    const std::time_t now = std::time(nullptr);
    Run({"ca", "-batch", "-config", dir_.Path("ca.cnf"), "-cert", dir_.Path("ca.pem"), "-keyfile",
         dir_.Path("ca.key"), "-in", csr, "-out", pem, "-notext", "-preserveDN", "-utf8",
         "-startdate", UtcText(now - 10 * 86400), "-enddate", UtcText(now + endOffsetSeconds)});
    Run({"x509", "-in", pem, "-outform", "DER", "-out", der});
    MadeCert made;
    made.der = dir_.Read("c" + n + ".der");
    const std::string printed =
        Run({"x509", "-in", pem, "-noout", "-subject", "-issuer", "-nameopt",
             "sep_comma_plus,sname,utf8", "-startdate", "-enddate", "-dateopt", "iso_8601"});
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("subject=", 0) == 0) made.subject = line.substr(8);
      if (line.rfind("issuer=", 0) == 0) made.issuer = line.substr(7);
      if (line.rfind("notBefore=", 0) == 0) made.notBefore = LocalText(line.substr(10));
      if (line.rfind("notAfter=", 0) == 0) made.notAfter = LocalText(line.substr(9));
    }
    return made;
  }

 private:
  std::string Run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    int status = -1;
    const std::string out = kvtest::RunCapture(args, &status);
    if (status != 0) ok_ = false;
    return out;
  }
  static std::string UtcText(std::time_t when) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
    return text;
  }
  // "2026-12-15 07:00:00Z" as YYYYMMDDhhmmss in the local time zone.
  static std::string LocalText(const std::string& iso) {
    std::tm utc{};
    if (!strptime(iso.c_str(), "%Y-%m-%d %H:%M:%S", &utc)) return "unreadable " + iso;
    const std::time_t when = timegm(&utc);
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return text;
  }

  kvtest::TempDir dir_;
  bool ok_ = true;
  int count_ = 0;
};

}  // namespace mgrtest

#endif
