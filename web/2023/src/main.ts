import { createApp } from 'vue'
import '@common/base.css'
import './theme.css'
import App from './App.vue'
import { router } from './router'
import { configureAuth, setToken } from '@common/api/http'
import { followSystemScheme } from '@common/scheme'
import { i18n, startLanguage } from '@common/i18n'

configureAuth({
  tokenKey: 'adminPassword',
  alwaysSend: true,
  onRefused(status) {
    if (status === 401) setToken(null)
  },
})

followSystemScheme()
void startLanguage().then(() => createApp(App).use(router).use(i18n).mount('#app'))
