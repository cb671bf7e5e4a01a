import { createApp } from 'vue'
import '@common/base.css'
import './theme.css'
import App from './App.vue'
import { router } from './router'
import { configureAuth, setToken } from '@common/api/http'
import { followSystemScheme } from '@common/scheme'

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
createApp(App).use(router).mount('#app')
