/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_ZUN_AUTH_URL?: string;
  readonly VITE_ZUN_AUTH_PUBLISHABLE_KEY?: string;
  readonly VITE_ZUN_API_URL?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}

declare module '*.png' {
  const url: string;
  export default url;
}
