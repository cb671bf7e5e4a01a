import { createApp } from 'vue'
import '@common/base.css'
import './theme.css'
import App from './App.vue'
import { router } from './router'
import { configureAuth, setToken } from '@common/api/http'
import { followSystemScheme } from '@common/scheme'
import { i18n, startLanguage } from '@common/i18n'

configureAuth({
  tokenKey: 'token',
  alwaysSend: false,
  onRefused(status) {
    if (status !== 401) return
    setToken(null)
    router.push('/login')
  },
})

followSystemScheme()
void startLanguage().then(() => createApp(App).use(router).use(i18n).mount('#app'))
