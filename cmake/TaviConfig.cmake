# Deployment settings. Each is a cache variable (a build-time constant) and can be
# overridden when the app runs by the environment variable TAVI_<NAME>.
set(TAVI_APP_ID "io.tavivoviz.TaviVoviz" CACHE STRING "Application id: keychain service, log subsystem, desktop file")
# The same rule the app applies to a TAVI_APP_ID override: it names folders and a keyring service.
string(LENGTH "${TAVI_APP_ID}" _tavi_app_id_length)
if(NOT TAVI_APP_ID MATCHES "^[A-Za-z_][A-Za-z0-9_-]*(\\.[A-Za-z_][A-Za-z0-9_-]*)+$" OR _tavi_app_id_length GREATER 255)
  message(FATAL_ERROR "TAVI_APP_ID must be a reverse-DNS application id such as io.example.App")
endif()
set(TAVI_BACKEND_URL "" CACHE STRING "Backend base URL")
set(TAVI_OPENAI_REALTIME_URL "wss://api.openai.com" CACHE STRING "OpenAI realtime endpoint (scheme and host)")
set(TAVI_ELEVENLABS_REALTIME_URL "wss://api.elevenlabs.io" CACHE STRING "ElevenLabs realtime endpoint (scheme and host)")
set(TAVI_FIRESTORE_URL "" CACHE STRING "Document database REST base URL")
set(TAVI_FIRESTORE_PROJECT "" CACHE STRING "Document database project")
set(TAVI_IDENTITY_URL "" CACHE STRING "Identity service base URL")
set(TAVI_SECURE_TOKEN_URL "" CACHE STRING "Identity token refresh base URL")
set(TAVI_IDENTITY_API_KEY "" CACHE STRING "Identity service API key")
set(TAVI_FUNCTIONS_URL "" CACHE STRING "Cloud functions base URL")
set(TAVI_APPLE_SIGNIN_PAGE_URL "" CACHE STRING "Browser sign-in page URL")
set(TAVI_GOOGLE_CLIENT_ID "" CACHE STRING "OAuth client identifier")
set(TAVI_UPDATE_FEED_URL "" CACHE STRING "Update feed URL")

configure_file(${PROJECT_SOURCE_DIR}/platform/core/BuildConfig.h.in
               ${PROJECT_BINARY_DIR}/generated/platform/core/BuildConfig.h @ONLY)
target_include_directories(tavi_common INTERFACE ${PROJECT_BINARY_DIR}/generated)
