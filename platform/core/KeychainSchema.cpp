/*
 * Builds the one libsecret schema under which items are stored and searched, with string
 * attributes service, account and accessGroup. SECRET_SCHEMA_DONT_MATCH_NAME lets searches match
 * items by their attributes alone, whatever schema name they were stored with. The schema is a
 * function-local static, built once, so the returned pointer stays valid for the process.
 */
#include "platform/core/KeychainSchema.h"

namespace tavi {

const SecretSchema *keychainItemSchema()
{
    static const SecretSchema schema = {"io.tavivoviz.GenericPassword",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

} // namespace tavi
