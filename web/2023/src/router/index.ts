import { createRouter, createWebHashHistory } from 'vue-router'
import HomeView from '../views/HomeView.vue'

export const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: '/', name: 'home', component: HomeView },
    { path: '/send', name: 'send', component: () => import('../views/SendView.vue') },
    {
      path: '/admin',
      component: () => import('../views/AdminView.vue'),
      meta: { wide: true },
      children: [
        { path: '', name: 'files', component: () => import('../views/FileListView.vue') },
        { path: 'local', name: 'local', component: () => import('../views/LocalFilesView.vue') },
        {
          path: 'settings',
          name: 'settings',
          component: () => import('../views/SettingsView.vue'),
        },
        { path: 'about', name: 'about', component: () => import('../views/AboutView.vue') },
      ],
    },
  ],
})
