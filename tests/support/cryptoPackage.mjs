// The Matrix crypto package of the relay's own helper, loaded for the tests'
// Node scripts (which share the helper's installed copy), ready to use.
const packageEntry = new URL(
    '../../matrix-crypto-helper/node_modules/@matrix-org/matrix-sdk-crypto-wasm/node.mjs',
    import.meta.url);

export async function loadCryptoPackage() {
  let sdk;
  try {
    sdk = await import(packageEntry.href);
  } catch {
    console.error('the Matrix crypto package is not installed: run scripts/install-deps');
    process.exit(1);
  }
  await sdk.initAsync();
  return sdk;
}
