// An OpenID Provider on 127.0.0.1 for the client library's tests. Logins and
// consents complete on their own, so a test's browser only follows redirects:
// login_hint=deny ends the authorization with access_denied instead.
// Prints "LISTENING <port>" once it accepts connections.
import Provider from 'oidc-provider';

const port = Number(process.env.PORT);
if (!Number.isInteger(port) || port <= 0) {
  console.error('PORT must be set to the port to listen on');
  process.exit(2);
}
const issuer = `http://127.0.0.1:${port}`;

const provider = new Provider(issuer, {
  clients: [
    {
      client_id: 'abc.def.ghi',
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code', 'refresh_token'],
      redirect_uris: ['ghi.def.abc:/oauth2callback', 'http://127.0.0.1/callback'],
      post_logout_redirect_uris: ['ghi.def.abc:/oauth2callback'],
    },
    {
      client_id: 'confidential client',
      client_secret: 'se:cret value',
      application_type: 'native',
      token_endpoint_auth_method: 'client_secret_basic',
      grant_types: ['authorization_code', 'refresh_token'],
      redirect_uris: ['ghi.def.abc:/oauth2callback'],
    },
  ],
  claims: {
    openid: ['sub'],
    email: ['email', 'email_verified'],
    profile: ['name', 'given_name', 'family_name', 'picture'],
  },
  async findAccount(ctx, id) {
    return {
      accountId: id,
      async claims() {
        return {
          sub: id, email: `${id}@example.org`, email_verified: true,
          name: 'Test User', given_name: 'Test', family_name: 'User', picture: 'https://images.example.org/u.png',
        };
      },
    };
  },
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  features: {
    devInteractions: { enabled: false },
    registration: { enabled: true },
    rpInitiatedLogout: {
      enabled: true,
      // The confirmation form, bare, so a test's browser can submit it.
      async logoutSource(ctx, form) { ctx.body = form; },
    },
  },
  pkce: { required: () => true },
  issueRefreshToken: async () => true,
  rotateRefreshToken: true,
  cookies: { keys: ['test-only-cookie-key'] },
});

// The Google sign-in's fixed endpoint paths, served by the standard endpoints.
const aliases = { '/o/oauth2/v2/auth': '/auth', '/oauth2/v3/userinfo': '/me' };
provider.use(async (ctx, next) => {
  if (aliases[ctx.path]) ctx.path = aliases[ctx.path];
  return next();
});

provider.use(async (ctx, next) => {
  const match = ctx.path.match(/^\/interaction\/([^/]+)$/);
  if (!match) return next();
  const { prompt, params, session } = await provider.interactionDetails(ctx.req, ctx.res);
  let result;
  if (params.login_hint === 'deny') {
    result = { error: 'access_denied', error_description: 'End-User denied' };
  } else if (prompt.name === 'login') {
    result = { login: { accountId: 'user1' } };
  } else {
    const grant = new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
    grant.addOIDCScope(params.scope);
    result = { consent: { grantId: await grant.save() } };
  }
  await provider.interactionFinished(ctx.req, ctx.res, result, { mergeWithLastSubmission: false });
});

const server = provider.listen(port, '127.0.0.1', () => {
  console.log(`LISTENING ${server.address().port}`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
