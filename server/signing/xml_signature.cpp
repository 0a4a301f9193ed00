#include "server/signing/xml_signature.hpp"

#include <mutex>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
// xmlsec.h before the other xmlsec headers: they use what it defines.
// clang-format off
#include <xmlsec/xmlsec.h>
// clang-format on
#include <xmlsec/errors.h>
#include <xmlsec/openssl/app.h>
#include <xmlsec/openssl/crypto.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include "platform/owned/owned.hpp"

namespace velka::signing {
namespace {

// libxml2 and xmlsec keep process-wide state; set it up once, and keep it
// for the life of the process.
Error initialize() {
  static std::once_flag once;
  static Error failure;
  std::call_once(once, [] {
    xmlInitParser();
    if (xmlSecInit() < 0) {
      failure = Error("xmlsec: could not initialize");
    } else if (xmlSecCheckVersion() != 1) {
      failure = Error("xmlsec: the library does not match the headers it was built with");
    } else if (xmlSecOpenSSLAppInit(nullptr) < 0 || xmlSecOpenSSLInit() < 0) {
      failure = Error("xmlsec: could not initialize its OpenSSL back end");
    }
    // xmlsec reports each failure on stderr as well; the caller gets it as
    // an error and decides what to log.
    xmlSecErrorsDefaultCallbackEnableOutput(0);
  });
  return failure;
}

using OwnedDoc = Owned<xmlDoc, xmlFreeDoc>;
using OwnedDSigCtx = Owned<xmlSecDSigCtx, xmlSecDSigCtxDestroy>;
using OwnedXmlSecKey = Owned<xmlSecKey, xmlSecKeyDestroy>;

// xmlsec's key for an OpenSSL key; the key is shared, not copied.
ErrorOr<OwnedXmlSecKey> adoptKey(EVP_PKEY& key) {
  EVP_PKEY_up_ref(&key);
  xmlSecKeyDataPtr data = xmlSecOpenSSLEvpKeyAdopt(&key);
  if (!data) {
    EVP_PKEY_free(&key);
    return Error("xmlsec: could not take the signing key");
  }
  OwnedXmlSecKey adopted(xmlSecKeyCreate());
  if (!adopted || xmlSecKeySetValue(adopted.get(), data) < 0) {
    xmlSecKeyDataDestroy(data);
    return Error("xmlsec: could not take the signing key");
  }
  return adopted;
}

}  // namespace

ErrorOr<std::string> SignTemplate(std::string_view templateXml, EVP_PKEY& key) {
  if (Error err = initialize()) return err;
  OwnedDoc doc(xmlReadMemory(templateXml.data(), static_cast<int>(templateXml.size()), nullptr,
                             "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) return Error("xmlsec: the signature template is not well-formed XML");
  xmlNodePtr signature =
      xmlSecFindNode(xmlDocGetRootElement(doc.get()), xmlSecNodeSignature, xmlSecDSigNs);
  if (!signature) return Error("xmlsec: the document holds no Signature element");

  auto signingKey = adoptKey(key);
  if (!signingKey) return signingKey.error();
  OwnedDSigCtx context(xmlSecDSigCtxCreate(nullptr));
  if (!context) return Error("xmlsec: could not create a signature context");
  context->signKey = signingKey->release();
  if (xmlSecDSigCtxSign(context.get(), signature) < 0) {
    return Error("xmlsec: could not sign the document");
  }

  xmlChar* text = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc.get(), &text, &size, "UTF-8");
  if (!text) return Error("xmlsec: could not write the signed document");
  std::string signedXml(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
  xmlFree(text);
  return signedXml;
}

}  // namespace velka::signing
